// A library of the program's that it installs and exports.
#include <zel/clock.hpp>

long long stamp() {
    return zel::clock::now().time_since_epoch().count();
}
