/*
 * Walks a net-class directory and keeps the entries whose type file reads ARPHRD_CAN. Each one is
 * described by the link kind from the supplied query and by the name of its driver symlink, and
 * the list is returned sorted by name. Read errors from the directory end the listing with
 * IoError.
 */
#include "hal/interface_listing.h"

#include <linux/if_arp.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace ruvo::hal {
namespace {

bool isCanDevice(const std::filesystem::path& entry) {
    std::ifstream typeFile(entry / "type");
    long type = 0;
    // A missing or unreadable type file fails the extraction, so the entry is skipped.
    return typeFile >> type && type == ARPHRD_CAN;
}

Error listingError(const std::filesystem::path& root, const std::error_code& error) {
    return Error{ErrorCode::IoError, "cannot list " + root.string() + ": " + error.message(), 0};
}

InterfaceInfo describe(const std::filesystem::path& entry, const LinkQuery& query) {
    InterfaceInfo info;
    info.name = entry.filename().string();
    // A failed query leaves the description empty and isVirtual false; the driver suffix may still
    // be added.
    if (auto link = query(info.name); link.ok()) {
        info.description = link.value().kind;
        info.isVirtual = link.value().kind != "can";
    }
    std::error_code error;
    const auto driver = std::filesystem::read_symlink(entry / "device" / "driver", error);
    // Only entries with a device link get a driver suffix; a vcan link without one stays plain
    // "vcan".
    if (!error) info.description += " (" + driver.filename().string() + ")";
    return info;
}

}  // namespace

Result<std::vector<InterfaceInfo>> listCanInterfaces(const std::filesystem::path& root, const LinkQuery& query) {
    std::vector<InterfaceInfo> interfaces;
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return listingError(root, error);
    while (entries != std::filesystem::directory_iterator{}) {
        const auto entry = entries->path();
        if (isCanDevice(entry)) interfaces.push_back(describe(entry, query));
        // The error_code overload of increment reports a failure instead of throwing, and the
        // listing then ends with IoError.
        entries.increment(error);
        if (error) return listingError(root, error);
    }
    // std::string compares as unsigned bytes, a prefix first: can0, can10, can2.
    std::sort(interfaces.begin(), interfaces.end(),
              [](const InterfaceInfo& a, const InterfaceInfo& b) { return a.name < b.name; });
    return interfaces;
}

}  // namespace ruvo::hal
