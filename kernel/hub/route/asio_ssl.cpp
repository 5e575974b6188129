// Asio's TLS stream support, compiled once (separate compilation mode): the control server is
// the one user of asio::ssl in the tree.
#include <boost/asio/ssl/impl/src.hpp>
