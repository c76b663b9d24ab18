#pragma once
// TMessageIdClaim: the Message-IDs being checked against the news history and stored right now, by any thread
// (a posting, a pull, a fetch by Message-ID, an import). A save claims its Message-ID before it looks into the
// history and keeps the claim until its history entry is made, so two threads storing the same Message-ID at
// once cannot both pass the check: the second waits for the first and then finds the entry (a posting does not
// wait: it is refused as a duplicate while another thread stores its Message-ID).
//
// Thread safety: any thread. A thread that holds a claim takes another only for a Message-ID it has just
// generated (a notice filed by a posting), so waits cannot form a cycle; a claim is taken before
// ArticleSaveLock.
#include <string>

namespace tolvane {

class TMessageIdClaim {
 public:
  // With `wait`, waits while another holds `mid`, then holds it; without, holds it only when nobody else does
  // (Held tells). An empty Message-ID claims nothing.
  explicit TMessageIdClaim(std::string mid, bool wait = true);
  ~TMessageIdClaim();
  TMessageIdClaim(const TMessageIdClaim&) = delete;
  TMessageIdClaim& operator=(const TMessageIdClaim&) = delete;
  bool Held() const { return held_; }

 private:
  const std::string mid_;
  bool held_ = false;
};

}  // namespace tolvane
