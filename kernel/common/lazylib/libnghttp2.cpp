// The functions of nghttp2 that the HTTP/2 transports (gRPC, h2 mux) and the HTTP/2 sniffer call.
#include <nghttp2/nghttp2.h>

#include "kernel/common/lazylib/lazylib.h"

// A pointer to a pointer, as in session_ptr, is an output: the _new functions store the object
// they create there and return 0, or a negative code on failure. That object belongs to the caller
// until the matching _del. A session copies the callback table when it is created, so the table
// can be deleted right after, while user_data is kept as a bare pointer and must stay valid as
// long as callbacks can run. Negative library codes go to nghttp2_strerror, and the unsigned codes
// that HTTP/2 peers exchange go to nghttp2_http2_strerror; the two are not interchangeable.
#define NG(ret, name, params, args) ZELK_LAZY_FUNCTION("libnghttp2.so.14", ret, name, params, args)
// An inflater holds compression state across header blocks, so one connection's blocks must go
// through one inflater in order, with nghttp2_hd_inflate_end_headers between them. In a session,
// the submit calls only queue frames; nghttp2_session_send passes them to the send callback. With
// automatic window updates off, nghttp2_session_consume must give received bytes back, or the peer
// stalls: at the default window, after 65535 unconsumed bytes. A data source that deferred stays
// silent until nghttp2_session_resume_data. Once want_read and want_write both return 0, the
// session has nothing left to do and the connection can be closed.
NG(void, nghttp2_hd_inflate_del, (nghttp2_hd_inflater * inflater), (inflater))
NG(int, nghttp2_hd_inflate_end_headers, (nghttp2_hd_inflater * inflater), (inflater))
NG(ssize_t, nghttp2_hd_inflate_hd2,
   (nghttp2_hd_inflater * inflater, nghttp2_nv* nv_out, int* inflate_flags, const uint8_t* in, size_t inlen,
    int in_final),
   (inflater, nv_out, inflate_flags, in, inlen, in_final))
NG(int, nghttp2_hd_inflate_new, (nghttp2_hd_inflater * *inflater_ptr), (inflater_ptr))
NG(const char*, nghttp2_http2_strerror, (uint32_t error_code), (error_code))
NG(void, nghttp2_option_del, (nghttp2_option * option), (option))
NG(int, nghttp2_option_new, (nghttp2_option * *option_ptr), (option_ptr))
NG(void, nghttp2_option_set_no_auto_window_update, (nghttp2_option * option, int val), (option, val))
NG(void, nghttp2_option_set_peer_max_concurrent_streams, (nghttp2_option * option, uint32_t val), (option, val))
NG(void, nghttp2_session_callbacks_del, (nghttp2_session_callbacks * callbacks), (callbacks))
NG(int, nghttp2_session_callbacks_new, (nghttp2_session_callbacks * *callbacks_ptr), (callbacks_ptr))
NG(void, nghttp2_session_callbacks_set_data_source_read_length_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_data_source_read_length_callback data_source_read_length_callback),
   (cbs, data_source_read_length_callback))
NG(void, nghttp2_session_callbacks_set_on_begin_headers_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_begin_headers_callback on_begin_headers_callback),
   (cbs, on_begin_headers_callback))
NG(void, nghttp2_session_callbacks_set_on_data_chunk_recv_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_data_chunk_recv_callback on_data_chunk_recv_callback),
   (cbs, on_data_chunk_recv_callback))
NG(void, nghttp2_session_callbacks_set_on_frame_recv_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_frame_recv_callback on_frame_recv_callback),
   (cbs, on_frame_recv_callback))
NG(void, nghttp2_session_callbacks_set_on_frame_send_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_frame_send_callback on_frame_send_callback),
   (cbs, on_frame_send_callback))
NG(void, nghttp2_session_callbacks_set_on_header_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_header_callback on_header_callback), (cbs, on_header_callback))
NG(void, nghttp2_session_callbacks_set_on_stream_close_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_stream_close_callback on_stream_close_callback),
   (cbs, on_stream_close_callback))
NG(void, nghttp2_session_callbacks_set_send_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_send_callback send_callback), (cbs, send_callback))
NG(void, nghttp2_session_callbacks_set_send_data_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_send_data_callback send_data_callback), (cbs, send_data_callback))
NG(int, nghttp2_session_client_new2,
   (nghttp2_session * *session_ptr, const nghttp2_session_callbacks* callbacks, void* user_data,
    const nghttp2_option* option),
   (session_ptr, callbacks, user_data, option))
NG(int, nghttp2_session_consume, (nghttp2_session * session, int32_t stream_id, size_t size),
   (session, stream_id, size))
NG(void, nghttp2_session_del, (nghttp2_session * session), (session))
NG(ssize_t, nghttp2_session_mem_recv, (nghttp2_session * session, const uint8_t* in, size_t inlen),
   (session, in, inlen))
NG(int, nghttp2_session_resume_data, (nghttp2_session * session, int32_t stream_id), (session, stream_id))
NG(int, nghttp2_session_send, (nghttp2_session * session), (session))
NG(int, nghttp2_session_server_new2,
   (nghttp2_session * *session_ptr, const nghttp2_session_callbacks* callbacks, void* user_data,
    const nghttp2_option* option),
   (session_ptr, callbacks, user_data, option))
NG(int, nghttp2_session_set_local_window_size,
   (nghttp2_session * session, uint8_t flags, int32_t stream_id, int32_t window_size),
   (session, flags, stream_id, window_size))
NG(int, nghttp2_session_want_read, (nghttp2_session * session), (session))
NG(int, nghttp2_session_want_write, (nghttp2_session * session), (session))
NG(const char*, nghttp2_strerror, (int lib_error_code), (lib_error_code))
NG(int, nghttp2_submit_ping, (nghttp2_session * session, uint8_t flags, const uint8_t* opaque_data),
   (session, flags, opaque_data))
NG(int32_t, nghttp2_submit_request,
   (nghttp2_session * session, const nghttp2_priority_spec* pri_spec, const nghttp2_nv* nva, size_t nvlen,
    const nghttp2_data_provider* data_prd, void* stream_user_data),
   (session, pri_spec, nva, nvlen, data_prd, stream_user_data))
NG(int, nghttp2_submit_response,
   (nghttp2_session * session, int32_t stream_id, const nghttp2_nv* nva, size_t nvlen,
    const nghttp2_data_provider* data_prd),
   (session, stream_id, nva, nvlen, data_prd))
NG(int, nghttp2_submit_rst_stream, (nghttp2_session * session, uint8_t flags, int32_t stream_id, uint32_t error_code),
   (session, flags, stream_id, error_code))
NG(int, nghttp2_submit_settings,
   (nghttp2_session * session, uint8_t flags, const nghttp2_settings_entry* iv, size_t niv), (session, flags, iv, niv))
#undef NG
