// Records of the lookup replies: the user's settings, the deployment list and a model's voices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace relay {

// One element of the settings reply; only the first element is used.
struct settingsRecord {
  struct ttsEngine {
    std::string PackageID;
    std::string DeploymentID;
    bool operator==(const ttsEngine&) const = default;
  };
  struct audioFeatures {
    std::optional<bool> ReadAloud;  // absent means on
    bool operator==(const audioFeatures&) const = default;
  };
  struct config {
    ttsEngine TTSEngine;
    audioFeatures Features;
    bool operator==(const config&) const = default;
  };

  config Config;
  bool operator==(const settingsRecord&) const = default;
};

// One element of the deployment list.
struct deployment {
  std::string ID;
  std::string Status;
  std::string APIURL;
  std::string APIKey;  // empty means none
  std::optional<bool> Accessible;     // absent counts as true
  std::optional<bool> APIAccessible;  // absent counts as true
  bool operator==(const deployment&) const = default;
};

// A model's voice-list reply.
struct voiceCatalog {
  std::vector<std::string> Voices;
  std::string Default;
  std::string Mode;
  bool operator==(const voiceCatalog&) const = default;
};

// JSON member names of each record, found by the reader through argument-dependent lookup.
const jsonio::record_schema& json_schema(const settingsRecord*);
const jsonio::record_schema& json_schema(const settingsRecord::config*);
const jsonio::record_schema& json_schema(const settingsRecord::ttsEngine*);
const jsonio::record_schema& json_schema(const settingsRecord::audioFeatures*);
const jsonio::record_schema& json_schema(const deployment*);
const jsonio::record_schema& json_schema(const voiceCatalog*);

// Incremental readers of the three replies; each is built with the byte limit of its body.
using settingsReader = jsonio::document_reader<std::vector<settingsRecord>>;
using deploymentReader = jsonio::document_reader<std::vector<deployment>>;
using voiceCatalogReader = jsonio::document_reader<voiceCatalog>;

}  // namespace relay
