// Environment switches: the truth rules that tuning and diagnostic variables
// follow, each with one name. Callers read a switch once, at first use, and
// cache the answer; these functions only interpret the text. The rules:
//   env_switch_on             off unless set, non-empty and not starting '0'
//   env_switch_on_unless_zero on unless set to a value starting with '0'
//   env_switch_is_one         on only when the value starts with '1'
//   env_switch_present        on when the variable exists, whatever its value
//   env_switch_decimal        a base-10 number, or the fallback when unset or
//                             empty (text without digits reads as 0)
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int env_switch_on(const char* name);
int env_switch_on_unless_zero(const char* name);
int env_switch_is_one(const char* name);
int env_switch_present(const char* name);
long env_switch_decimal(const char* name, long fallback);

#ifdef __cplusplus
}
#endif
