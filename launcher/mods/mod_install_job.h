// A mod archive install run on a worker thread, so the launcher window keeps
// drawing while the archive is unpacked and checked. State: at most one
// install at a time (file-static: the worker, its archive name, its start
// time and its result). The worker only calls the provider's install and
// error slots; the pages start it, show its progress line and collect its
// result from the UI thread.
#pragma once

#include "launcher/model/launcher_model.h"

// Starts installing `archive` through the model's provider. False, and
// nothing started, when an install is already running or the provider has
// no install slot.
bool mod_install_job_start(LauncherModel* model, const char* archive);
// Whether an install has been started and its result not yet collected.
bool mod_install_job_running();
// Called once a frame by the pages: while the worker runs, writes the
// progress line into the model's result line; once it has ended, collects
// it and writes the install's result there.
void mod_install_job_poll(LauncherModel* model);
