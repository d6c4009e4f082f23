/*
 * Maps the JSON member names of the lookup replies to the fields of the records that receive them.
 * Each overload serves one record type, and a nested record has a schema of its own, so the
 * settings are described level by level: config, then ttsEngine and audioFeatures, then their
 * members.
 */
#include "proxy/lookup_records.hpp"

namespace relay {

using jsonio::make_field;

// The unnamed pointer only selects the overload by its type and is never read. The schema is built
// on the first call and lives on, so the returned reference stays valid.
const jsonio::record_schema& json_schema(const settingsRecord*) {
  static const jsonio::record_schema schema{make_field<&settingsRecord::Config>("config")};
  return schema;
}

const jsonio::record_schema& json_schema(const settingsRecord::config*) {
  static const jsonio::record_schema schema{
      make_field<&settingsRecord::config::TTSEngine>("ttsEngine"),
      make_field<&settingsRecord::config::Features>("audioFeatures"),
  };
  return schema;
}

const jsonio::record_schema& json_schema(const settingsRecord::ttsEngine*) {
  static const jsonio::record_schema schema{
      make_field<&settingsRecord::ttsEngine::PackageID>("packageId"),
      make_field<&settingsRecord::ttsEngine::DeploymentID>("deploymentId"),
  };
  return schema;
}

// ReadAloud is an optional, which keeps a missing "readAloud" distinct from an explicit false.
const jsonio::record_schema& json_schema(const settingsRecord::audioFeatures*) {
  static const jsonio::record_schema schema{
      make_field<&settingsRecord::audioFeatures::ReadAloud>("readAloud"),
  };
  return schema;
}

const jsonio::record_schema& json_schema(const deployment*) {
  static const jsonio::record_schema schema{
      make_field<&deployment::ID>("id"),
      make_field<&deployment::Status>("status"),
      make_field<&deployment::APIURL>("apiUrl"),
      make_field<&deployment::APIKey>("apiKey"),
      make_field<&deployment::Accessible>("accessible"),
      make_field<&deployment::APIAccessible>("apiAccessible"),
  };
  return schema;
}

const jsonio::record_schema& json_schema(const voiceCatalog*) {
  static const jsonio::record_schema schema{
      make_field<&voiceCatalog::Voices>("voices"),
      make_field<&voiceCatalog::Default>("default_voice"),
      make_field<&voiceCatalog::Mode>("mode"),
  };
  return schema;
}

}  // namespace relay
