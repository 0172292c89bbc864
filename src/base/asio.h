#pragma once

#include <boost/asio.hpp>

namespace vigla {
namespace asio = boost::asio;
}  // namespace vigla
