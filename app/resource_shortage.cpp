#include "app/resource_shortage.h"

#include <new>
#include <system_error>

std::string whatRanOut() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::system_error& e) {
        // The program's only calls that throw it are the starts of its threads.
        return "out of threads: " + e.code().message();
    }
}
