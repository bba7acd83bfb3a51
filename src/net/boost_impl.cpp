// Asio's and Beast's compiled parts, once for the program: every target on this library
// sees their headers with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION,
// so the reactor, the scheduler, the TLS engine and the HTTP parser are not compiled again
// in each of its translation units.
// (An optimised build keeps them inline: then this file is empty.)
#ifdef BOOST_ASIO_SEPARATE_COMPILATION
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#endif
#ifdef BOOST_BEAST_SEPARATE_COMPILATION
#include <boost/beast/src.hpp>
#endif
