/*
 * Keeps the open documents in one locked map, where lookups share the lock and changes take it
 * alone. Callers get a shared pointer, so a document found earlier outlives its replacement or
 * removal.
 */
#include "commands/psd_store.h"

#include <mutex>

namespace orvelo::psd {

void PsdStore::insert(const std::string& id, std::shared_ptr<const Document> doc) {
  std::shared_ptr<const Document> old;
  {
    std::unique_lock lock(mu_);
    auto& slot = docs_[id];
    old = std::move(slot);
    slot = std::move(doc);
  }
  // `old` is freed here, outside the lock.
}

std::shared_ptr<const Document> PsdStore::find(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = docs_.find(id);
  return it == docs_.end() ? nullptr : it->second;
}

void PsdStore::remove(const std::string& id) {
  // Declared outside the block so the lock is released before the last reference can free the
  // pixels.
  std::shared_ptr<const Document> old;
  {
    std::unique_lock lock(mu_);
    auto it = docs_.find(id);
    if (it == docs_.end()) return;
    old = std::move(it->second);
    docs_.erase(it);
  }
}

PsdStore& psd_store() {
  static PsdStore* store = new PsdStore;  // never destroyed: bodies may still run at exit
  return *store;
}

}  // namespace orvelo::psd
