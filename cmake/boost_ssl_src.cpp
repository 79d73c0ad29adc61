// Asio's TLS layer compiled once (see boost_src.cpp), apart so that only the
// libraries that use it link OpenSSL's.
#include <boost/asio/ssl/impl/src.hpp>
