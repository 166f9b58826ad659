#pragma once

// Whether a file that a program running with privileges is about to load or run could have been put there
// by someone else.

#include <string>

namespace Platform {

// Why someone other than root and the effective user could change what `path` names: the object itself or
// any folder on the way to it, by writing to it or by replacing an entry on the way. Symbolic links are
// followed as the system would follow them, and every folder that holds one is judged too. A folder that
// others may write to is accepted only with the sticky bit set (as /tmp): others may then add entries but
// not replace one that belongs to root or the effective user. A path whose end is missing is judged by the
// folder where it would appear. A relative path starts at the current folder.
// Result: empty when no one else could change it; otherwise a text naming the first object at fault, such
// as "'/srv/app' is writable by others". An object that cannot be examined counts as changeable.
// Thread: any; looks at the file system only.
std::string whyOthersCouldChange(const std::string& path);

}  // namespace Platform
