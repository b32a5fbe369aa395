// Account client: signs the player in to the lobby server's account service
// through a browser sign-in, keeps the per-device credential in a small
// file, and resumes a session token for the lobby's hello on later starts.
// Jobs run on detached worker threads; every function here is called from
// one thread (the launcher's), the getters return that thread's own copy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The credential file; NULL or "" restores "netplay_secret" in the working
// folder.
void vnet_account_set_secret_path(const char* path);
// Points the client at the lobby URL's host and port (8765 without one);
// "wss://" means the account service speaks HTTPS. The first call per
// process also reads the credential file.
void vnet_account_init(const char* lobby_url);
// Once per process: with a stored credential and no job running, starts the
// session resume.
void vnet_account_pump(void);
// Starts the browser sign-in: 0 started, -1 refused.
int vnet_account_login_begin(void);
// Revokes the credential and forgets it: 0 started, -1 refused.
int vnet_account_sign_out(void);
// Asks for a new display handle; waits up to 4 s. 0 changed (or still
// working), -1 refused or failed.
int vnet_account_set_handle(const char* name);

// 0 signed out, 1 working, 2 signed in, 3 failed (see the error text).
int vnet_account_state(void);
// 0 once the server said it does not offer sign-in.
int vnet_account_available(void);
// Texts, never null, valid until the same getter is called again on the
// same thread.
const char* vnet_account_handle(void);
const char* vnet_account_username(void);
const char* vnet_account_error(void);
// The current session token, "" when not signed in.
const char* vnet_account_session(void);

// HMAC-SHA-256 (RFC 2104).
void vnet_hmac_sha256(const void* key, size_t key_len, const void* msg, size_t msg_len,
                      uint8_t out[32]);

// Tests only: the jobs' own waits (between polls and between resume tries)
// go through `sleep_ms` instead of sleeping; NULL restores real sleeps.
void vnet_account_test_set_sleep(void (*sleep_ms)(int ms));
// Tests only: waits for a running job to end, then forgets everything, as at
// process start (the credential file is read again by the next init).
void vnet_account_test_reset(void);
// Tests only: the account server the last init chose.
void vnet_account_test_server(char* host, size_t cap, int* port, int* tls);

#ifdef __cplusplus
}
#endif
