// Files in the program's folders: opened without ever waiting and used only when they are regular
// files; whole-file writes that never leave a half-written file under the final name (the content
// goes to a temporary file beside the target first and is then moved into place).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "util/result.h"

namespace zirv {

// Opens the file at `path` as ::open does with `flags` (O_RDONLY, O_WRONLY or O_RDWR, with O_CREAT,
// O_TRUNC, O_NOFOLLOW, ... as the caller needs) and `mode`, but never waits and gives only a regular
// file. The open itself is non-blocking (a FIFO, or a device, standing under the name does not hold
// it) and the descriptor is kept only when fstat says it is a regular file; anything else is closed
// again and refused, with errno EISDIR for a folder and ENXIO for any other kind (FIFO, socket,
// device: the kernel's own answer for a non-blocking write open of those). Links are followed
// unless O_NOFOLLOW is given. Returns the descriptor (close-on-exec, blocking as usual for a
// regular file) or -1 with errno set. Every file the program reads, appends or replaces in its
// folders is opened through here, so that nothing standing in a file's place can make it wait.
int open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Reads the whole regular file at `path` (opened by open_regular_file for reading, links
// followed) into `text`. Returns 0, or the errno value of the failure (ENOENT for no file; EISDIR
// or ENXIO for something that is not a regular file; EFBIG for a file of more than `limit` bytes),
// `text` then empty. A file over the limit is refused from its size before any of it is read, and
// one that grows past the limit while it is read is refused too, so that a huge (or sparse) file
// in the place of a small one costs no time and no memory.
int read_regular_file(const std::filesystem::path& path, std::string& text,
                      std::size_t limit = static_cast<std::size_t>(-1));

// Replaces (or creates) `target` with `content`. `mode` is the new file's permission (before the
// umask for 0666; exact for anything stricter). Errors carry the system's error text.
Status replace_file(const std::filesystem::path& target, std::string_view content, mode_t mode);

// Stores `content` under `target`, or, when that name is taken, under the first free name of the
// form "<stem>-2<ext>", "<stem>-3<ext>", ...; an existing file is never replaced. Returns the path.
Result<std::filesystem::path> create_new_file(const std::filesystem::path& target,
                                              std::string_view content, mode_t mode);

// Creates `dir` with its missing parents. Every folder made here is private to the user (0700);
// folders that already exist keep their mode. Errors carry the system's error text.
Status create_private_directories(const std::filesystem::path& dir);

// Makes the folder `dir` and everything below it changeable by this user only. Group and other
// write access is removed from each folder and file there that this user owns (links are looked
// at, never followed below `dir`; `dir` itself may be a link to a folder). Anything there owned by
// another user, or that others may change and this user cannot make private, is refused: the
// error names it ("{path} は別のユーザー（uid {n}）のものです" or "{path} は他のユーザーが書き
// 換えられます"). Entries owned by root are accepted: nobody else can change them either. A
// missing `dir` passes. Returns the entries whose access was narrowed.
//
// `outputs` names folders directly in `dir` that only receive what the program writes and are
// never read back: what this user owns in them is narrowed the same way, anything else there is
// left as it is and refuses nothing, and a link (or anything but a folder) standing under such a
// name is left alone, as is everything a failure leaves unvisited there.
Result<std::vector<std::filesystem::path>> restrict_tree_to_owner(const std::filesystem::path& dir,
                                                                  const std::vector<std::string>& outputs = {});

// Whether `name` is the name of one of the temporary files above (".<target>.tmp-" and twelve
// lower-case hex digits). `target` empty: for any target name.
bool is_writer_temp_name(std::string_view name, std::string_view target = {});

// What a link that stands where a folder is named leads to: used as the folder (`follow`), or
// left alone (`leave`).
enum class FolderLink { follow, leave };

// Removes, in `dir` (not below it), the temporary files of writes that never finished: those
// whose name is_writer_temp_name(name, target) and that were last changed before `cutoff`. Other
// files, folders and links are left alone, and so is all of it when `dir` is a link and `link` is
// `leave`. Returns how many were removed; errors are ignored.
size_t remove_writer_leftovers(const std::filesystem::path& dir, std::chrono::system_clock::time_point cutoff,
                               std::string_view target = {}, FolderLink link = FolderLink::leave);

// When this process started (to the clock tick); now when the system does not say.
std::chrono::system_clock::time_point process_start_time();

// The system's text for an errno value.
std::string system_error_text(int errnum);

}  // namespace zirv
