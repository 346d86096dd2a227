#pragma once
// What the application keeps of the annotation workspace's pen state and how
// it tells the streaming sender about it, without a toolkit: the stored
// state, the "ANNOTATION_STATE" line written to the sender's standard input,
// and the private folder tablet photos must come from before the workspace
// reads (and deletes) them.

#include <filesystem>
#include <optional>
#include <string>

#include "annotation/AnnotationPenState.h"

namespace veltrane::app {

// The stored pen state; not kept between launches.
using AnnotationPenState = annotation::AnnotationPenState;

// "ANNOTATION_STATE <ink mode> <tool> <eraser> <RRGGBB> <tenths>\n": ink mode
// 0 only while ink is on and the workspace's window is key, else 2; the width
// in tenths of a point rounded half away from zero.
std::string annotationStateLine(const AnnotationPenState& state, bool workspaceWindowKey);

// The folder tablet photos are imported from: $XDG_RUNTIME_DIR/veltrane/imports
// when XDG_RUNTIME_DIR is an absolute path, else "Veltrane/Imports" in the
// application support folder. Created with mode 0700 (and its parent, when
// ours, too); an existing folder is accepted only when it is a real folder
// (not a link) owned by this user, and its mode is set to 0700. Absent when it
// cannot be made so.
std::optional<std::filesystem::path> tabletImportDirectory();

// Whether `file` may be imported and deleted: a regular file, not a link,
// directly inside `importDirectory` (after resolving the folder's own path;
// ".." and links in the file's name are refused).
bool isImportableTabletFile(const std::filesystem::path& file, const std::filesystem::path& importDirectory);

}  // namespace veltrane::app
