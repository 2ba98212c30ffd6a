#pragma once

#include <string>

namespace qel::config {

// Every service request goes to baseUrl followed directly by one of the paths.
struct Endpoints {
    std::string baseUrl = "https://api.didoraruruz.example";
    std::string authLogin = "/api/auth/login";
    std::string authRefresh = "/api/auth/refresh";
    std::string authMe = "/api/auth/me";
    std::string serverList = "/api/servers/";
    std::string serverAccess = "/api/servers/{id}/access";
    std::string launcherLatest = "/api/launcher/latest";
    std::string launcherCheck = "/api/launcher/check";
    std::string authLogout = "/api/auth/logout";
    std::string health = "/api/health/";

    // The base URL followed directly by the path, with no separator added.
    std::string url(const std::string& path) const { return baseUrl + path; }

    bool operator==(const Endpoints&) const = default;
};

} // namespace qel::config
