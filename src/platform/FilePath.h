// The file-name edge: text paths as the system spells them, and folder listings.
#pragma once

#include <filesystem>
#include <vector>

#include "text/Text.h"

// The system's path for a text path: on Linux the bytes that the text was
// decoded from (see ToFileName), on Windows the same UTF-16 units.
std::filesystem::path FilePath(TTextView text);

// The names of all entries of the folder but "." and "..", in the order the
// system enumerates them, each as text that FilePath turns back into the very
// name; empty when the folder cannot be read.
std::vector<TText> FolderEntries(const std::filesystem::path& folder);
