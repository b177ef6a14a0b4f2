// The one translation unit that holds Asio's compiled SSL implementation.
#include <boost/asio/ssl/impl/src.hpp>
