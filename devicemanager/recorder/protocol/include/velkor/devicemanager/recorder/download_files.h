// Where a download is written before it replaces the user's file: a hidden
// file beside it, ".NAME.download-XXXXXX" (NAME the card name, XXXXXX made
// unique by mkstemp), held under an exclusive lock while it is written. A
// download removes it on every failure; one that a killed run left behind
// is removed when the page next opens the folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkor::recorder {

// The mkstemp template of a download of `card_name` into `folder`.
std::string DownloadTempTemplate(const std::filesystem::path& folder, const std::string& card_name);

// True when `file_name` is one of the names above: a dot, a card name,
// ".download-" and six letters or digits.
bool IsDownloadTempName(std::string_view file_name);

// Removes from `folder` the download temporaries that no download holds:
// regular files of ours named as above whose lock can be had. Nothing else
// is touched (links, folders, other names). Answers how many went.
std::size_t RemoveLeftDownloads(const std::filesystem::path& folder);

}  // namespace velkor::recorder
