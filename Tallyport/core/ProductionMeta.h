#pragma once

#include <string>

namespace tallyport {

// Production details of a job, shown in reports and used by the folder-naming template.
struct ProductionMeta {
    std::string project;
    std::string card;
    std::string client;
    std::string operatorName;
    std::string camera;
    std::string notes;
    std::string logoPath;
};

}  // namespace tallyport
