#pragma once
// The open PSD documents, by image id. Documents are immutable once stored, so readers share
// them instead of copying their pixels.
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "commands/psd_codec.h"

namespace orvelo::psd {

class PsdStore {
 public:
  // Stores `doc` under `id`, replacing and discarding an earlier one.
  void insert(const std::string& id, std::shared_ptr<const Document> doc);
  std::shared_ptr<const Document> find(const std::string& id) const;
  void remove(const std::string& id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Document>> docs_;
};

// The process-wide store, created on first use.
PsdStore& psd_store();

}  // namespace orvelo::psd
