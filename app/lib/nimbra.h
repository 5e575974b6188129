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

// The UI's root view for the launcher's window (a GtkWidget*).
void* nimbra_create_view(void);
// Starts the UI in the launcher's window (a GtkWindow*), which stays hidden until the UI shows
// it; the arguments are the first start's, without the program name.
int nimbra_start(void* window, int argc, const char* const* argv);
// A later start of the program: the running UI brings its window to the front.
void nimbra_present(void);

#ifdef __cplusplus
}
#endif
