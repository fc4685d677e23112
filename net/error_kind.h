// The kind of a Boost.System error code from Asio, Beast or OpenSSL (private to net/):
// the wrappers keep the library's message as the text and give it this kind.
#pragma once

#include <boost/system/error_code.hpp>

#include "utils/error.h"

namespace pacelens::net::detail {

ErrorKind KindOf(const boost::system::error_code& ec);

// An Error with ec's kind and the given text (ec's message when text is empty).
Error ErrorOf(const boost::system::error_code& ec, std::string text = {});

}  // namespace pacelens::net::detail
