#pragma once
// Why a recording's store on this computer could not be made, read or written. Each failure's
// text is a fixed lead followed by the system's words; the page tells a storage problem from
// any other by the lead, so the leads are made here and nowhere else.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvra::recording_shared {

enum class StoreFailure : std::uint8_t {
    DataDirUnresolved,
    RecordingDirUnreadable,
    StorageRootUnreadable,
    DirectoryNotCreated,
    DirectoryNotSynced,
    DirectoryNotRestricted,
    TempFileNotCreated,
    FileNotWritten,
    FileNotSynced,
    FileNotRenamed,
    FileNotRestricted,
};

inline constexpr std::array kStoreFailures {
    StoreFailure::DataDirUnresolved,
    StoreFailure::RecordingDirUnreadable,
    StoreFailure::StorageRootUnreadable,
    StoreFailure::DirectoryNotCreated,
    StoreFailure::DirectoryNotSynced,
    StoreFailure::DirectoryNotRestricted,
    StoreFailure::TempFileNotCreated,
    StoreFailure::FileNotWritten,
    StoreFailure::FileNotSynced,
    StoreFailure::FileNotRenamed,
    StoreFailure::FileNotRestricted,
};

// The failure's stable snake_case code (the page's constants are keyed by it).
[[nodiscard]] constexpr std::string_view code_of(StoreFailure failure)
{
    switch (failure) {
    case StoreFailure::DataDirUnresolved:
        return "data_dir_unresolved";
    case StoreFailure::RecordingDirUnreadable:
        return "recording_dir_unreadable";
    case StoreFailure::StorageRootUnreadable:
        return "storage_root_unreadable";
    case StoreFailure::DirectoryNotCreated:
        return "directory_not_created";
    case StoreFailure::DirectoryNotSynced:
        return "directory_not_synced";
    case StoreFailure::DirectoryNotRestricted:
        return "directory_not_restricted";
    case StoreFailure::TempFileNotCreated:
        return "temp_file_not_created";
    case StoreFailure::FileNotWritten:
        return "file_not_written";
    case StoreFailure::FileNotSynced:
        return "file_not_synced";
    case StoreFailure::FileNotRenamed:
        return "file_not_renamed";
    case StoreFailure::FileNotRestricted:
        return "file_not_restricted";
    }
    return "";
}

[[nodiscard]] constexpr std::string_view lead_of(StoreFailure failure)
{
    switch (failure) {
    case StoreFailure::DataDirUnresolved:
        return "Failed to resolve app data dir: ";
    case StoreFailure::RecordingDirUnreadable:
        return "Failed to read recording dir: ";
    case StoreFailure::StorageRootUnreadable:
        return "Failed to read storage root: ";
    case StoreFailure::DirectoryNotCreated:
        return "Failed to create directory: ";
    case StoreFailure::DirectoryNotSynced:
        return "Failed to fsync directory: ";
    case StoreFailure::DirectoryNotRestricted:
        return "Failed to restrict directory permissions: ";
    case StoreFailure::TempFileNotCreated:
        return "Failed to create temp file: ";
    case StoreFailure::FileNotWritten:
        return "Failed to write file: ";
    case StoreFailure::FileNotSynced:
        return "Failed to fsync file: ";
    case StoreFailure::FileNotRenamed:
        return "Failed to rename file: ";
    case StoreFailure::FileNotRestricted:
        return "Failed to restrict file permissions: ";
    }
    return "";
}

// "{lead}{detail}", the text the failure is told by.
[[nodiscard]] inline std::string store_failure_text(StoreFailure failure, std::string_view detail)
{
    auto lead = lead_of(failure);
    std::string text;
    text.reserve(lead.size() + detail.size());
    text.append(lead).append(detail);
    return text;
}

}
