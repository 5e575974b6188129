// The C entry points of libnimbra.so.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Initialises the native bridge once after loading; 0 on success, -1 when it already was.
// Call from the thread that runs the GLib main loop, before the loop runs.
int nimbra_init_bridge(void);

// The IPC socket path of this process (valid for the life of the process).
const char* nimbra_ipc_socket_path(void);

#ifdef __cplusplus
}
#endif
