// The compiled part of Boost.JSON (header-only use: its sources are built once, here).
#include <boost/json/src.hpp>
