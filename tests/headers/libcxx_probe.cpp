#include <atomic>
int main() {
    return 0;
}
