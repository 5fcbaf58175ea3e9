// The compiled parts of Boost.JSON and Boost.URL, for builds without their libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
