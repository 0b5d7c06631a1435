/*
 * Keeps a map from mail key to when the mail was saved and last offered, read once from a state
 * file and rewritten whole on every write. Knows consults only the map, so Load comes first.
 * Remember writes at once, Knows only marks changes, and EndCheck prunes by age and count, then
 * writes anything pending.
 */
#include "import/savedmails.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/number/integer.h"
#include "common/statefile.h"

namespace zelk {

TSavedMails::TSavedMails(std::string Path, Clock Now)
    : path_(std::move(Path)), now_(Now ? std::move(Now) : Clock(StateClockNow)) {}

std::string TSavedMails::KeyOf(const std::string& UniqueId, std::uint64_t Size) {
  return "uidl " + UniqueId + " " + std::to_string(Size);
}

std::string TSavedMails::KeyOfDigest(const std::string& Digest) {
  return "sha256 " + Digest;
}

void TSavedMails::Load() {
  if (loaded_) return;
  if (!path_.empty()) {
    for (const TStateRecord& record : ReadStateFile(path_)) {
      // Records with fewer than three fields or an empty key are skipped. A time that does not
      // parse becomes 0, and a repeated key keeps its last record.
      if (record.size() < 3 || record[0].empty()) continue;
      Mail mail;
      mail.saved = TryParseInteger<std::int64_t>(record[1]).value_or(0);
      mail.seen = TryParseInteger<std::int64_t>(record[2]).value_or(0);
      mails_[record[0]] = mail;
    }
  }
  loaded_ = true;
}

bool TSavedMails::Knows(const std::string& Key) {
  const auto it = mails_.find(Key);
  if (it == mails_.end()) return false;
  const std::int64_t now = now_();
  // Only a new second marks the map dirty, so repeated checks cause no extra writes; EndCheck
  // writes.
  if (it->second.seen != now) {
    it->second.seen = now;
    dirty_ = true;
  }
  return true;
}

void TSavedMails::Remember(const std::string& Key) {
  const std::int64_t now = now_();
  // A known key gets a fresh saved time. On a failed write the entry is erased, so memory matches
  // the file.
  mails_[Key] = Mail{now, now};
  try {
    Write();
  } catch (...) {
    mails_.erase(Key);
    throw;
  }
}

void TSavedMails::Forget(const std::string& Key) {
  if (mails_.erase(Key) == 0) return;
  // Forgotten here even when the file cannot say so yet: remembered, the mail would only be
  // deleted at the next check, its attachments never saved. The next write puts it right.
  dirty_ = true;
  Write();
}

void TSavedMails::EndCheck() {
  // With kKeepAfterGone of 2,592,000 s and now at 3,000,000, oldest is 408,000, so a mail last
  // seen at 400,000 is dropped.
  const std::int64_t oldest =
      now_() - std::chrono::duration_cast<std::chrono::seconds>(kKeepAfterGone).count();
  dirty_ |= std::erase_if(mails_, [&](const auto& m) { return m.second.seen < oldest; }) > 0;
  if (mails_.size() > kMaxMails) {
    std::vector<std::pair<std::int64_t, std::string>> bySeen;
    for (const auto& [key, mail] : mails_) bySeen.emplace_back(mail.seen, key);
    // Pairs sort by seen time, so the mails offered longest ago go first.
    std::sort(bySeen.begin(), bySeen.end());
    const std::size_t excess = mails_.size() - kMaxMails;
    for (std::size_t i = 0; i < excess; ++i) mails_.erase(bySeen[i].second);
    dirty_ = true;
  }
  if (dirty_) Write();
}

void TSavedMails::Write() {
  if (!path_.empty()) {
    std::vector<TStateRecord> records;
    records.reserve(mails_.size());
    for (const auto& [key, mail] : mails_)
      records.push_back({key, std::to_string(mail.saved), std::to_string(mail.seen)});
    WriteStateFile(path_, records);
  }
  // Reached only when nothing threw, so a failed write leaves dirty_ set for EndCheck to retry.
  dirty_ = false;
}

}  // namespace zelk
