#pragma once
// What `qpdf --json` says about a saved file's annotations.

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <string>
#include <vector>

namespace veltrane::testing {

// The annotation dictionaries on page `page` of `qpdf --json` output.
inline std::vector<nlohmann::json> annotationsOnPage(const QByteArray& output, int page) {
    const nlohmann::json json = nlohmann::json::parse(output.toStdString());
    const nlohmann::json& objects = json.at("qpdf").at(1);
    auto resolve = [&](const nlohmann::json& value) {
        return value.is_string() ? objects.at("obj:" + value.get<std::string>()).at("value") : value;
    };
    const std::string pageRef = json.at("pages").at(page).at("object");
    const nlohmann::json pageDict = objects.at("obj:" + pageRef).at("value");
    std::vector<nlohmann::json> annotations;
    if (!pageDict.contains("/Annots")) return annotations;
    for (const nlohmann::json& item : resolve(pageDict.at("/Annots"))) annotations.push_back(resolve(item));
    return annotations;
}

}  // namespace veltrane::testing
