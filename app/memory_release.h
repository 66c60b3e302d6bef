// Memory the program is done with, given back to the system while it runs. Each platform
// (app/linux/, app/windows/, app/web/) implements it.
#pragma once

#include <cstddef>

// Gives back the whole pages in [begin, end): what they held is lost (read again, Linux
// gives zeros), so only memory that nothing reads again. Returns where the pages given back
// end (end rounded down to a page, never before begin), from which a later call goes on.
// A platform that cannot give memory back while the program runs keeps it.
char* releasePages(char* begin, char* end);
