// The owning pointer of a PostBox (post.h), without Qt's headers: an owner's header may be read
// beside libraries whose names Qt's keywords (signals, slots) would break.
#pragma once

#include <memory>

namespace zelk {

class PostBox;

// Deletes a box in its own thread: at once when called there, else from that thread's event loop
// once the calls posted before have run (they must not count on the box's owner being there).
struct PostBoxRelease {
  void operator()(PostBox* box) const;
};
// A box owned by an object that may go in another thread than the box's.
using PostBoxPtr = std::unique_ptr<PostBox, PostBoxRelease>;

}  // namespace zelk
