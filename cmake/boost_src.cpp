// Boost.Asio and Boost.Beast compiled once, here, instead of inline in each of
// the many units that include them: every one of our units is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION, so
// their headers only declare what this unit defines.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
