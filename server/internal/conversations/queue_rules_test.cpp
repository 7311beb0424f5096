/*
 * Drives the queue rules through short scripts and compares the whole visible state after every
 * step. Play turns each line into calls on a single DeviceQueue and renders the holder, the
 * waiters and any note as one string. The table then lists scripts beside their expected strings,
 * so a wrong intermediate order shows up even when the final one is right.
 */
#include "server/internal/conversations/queue_rules.h"

#include <map>
#include <sstream>

#include <gtest/gtest.h>

namespace tarvio::conversations {
namespace {

// Runs a script of queue steps, one per line:
//   add NAME | front NAME | leave NAME | pause | resume | move NAME TO
// and gives the queue as "holder|w1 w2" after each step, with the places
// ahead of a just added slot as " (ahead N)".
std::vector<std::string> Play(const std::vector<std::string>& steps) {
  DeviceQueue q;
  // Keeps slots reachable by name after they leave the queue, which lets a script make the same
  // slot leave twice.
  std::map<std::string, SlotPtr> slots;
  std::vector<std::string> out;
  for (const std::string& step : steps) {
    std::istringstream words(step);
    std::string verb, name, to;
    // Missing words stay empty, so "pause" simply has no name.
    words >> verb >> name >> to;
    std::string note;
    if (verb == "add" || verb == "front") {
      auto slot = std::make_shared<QueueSlot>();
      slot->id = name;
      slot->owner = name;
      slot->front = verb == "front";
      slots[name] = slot;
      PlaceSlot(q, slot);
      // PlaceSlot grants nothing by itself; without this call the first slot would stay a waiter.
      Promote(q);
      // Read after Promote: the first slot gives 0 as the holder, while in a paused queue a gives
      // 0 as the first waiter with no holder.
      note = " (ahead " + std::to_string(Ahead(q, slot)) + ")";
    } else if (verb == "leave") {
      // The name must have been added earlier, since at throws for an unknown one.
      LeaveQueue(q, slots.at(name));
    } else if (verb == "pause" || verb == "resume") {
      q.paused = verb == "pause";
      // Matters on resume, when an ordinary waiter may take the free phone; on pause it can grant
      // only a front slot.
      Promote(q);
    } else if (verb == "move") {
      auto st = MoveSlot(q, name, to);
      // A refused move adds its message to the unchanged queue view, so the test checks both the
      // error and that nothing moved.
      if (!st) note = " ! " + st.error().message();
    }
    std::string view = q.holder ? q.holder->id : "-";
    view += "|";
    for (size_t i = 0; i < q.waiting.size(); ++i) view += (i ? " " : "") + q.waiting[i]->id;
    out.push_back(view + note);
  }
  return out;
}

TEST(QueueRulesTest, GrantsPlacesAndMoves) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"first is granted at once, later ones count the holder",
       {"add a", "add b", "add c"},
       {"a| (ahead 0)", "a|b (ahead 1)", "a|b c (ahead 2)"}},
      {"leaving hands the phone on; a waiter may leave too",
       {"add a", "add b", "add c", "leave b", "leave a", "leave a"},
       {"a| (ahead 0)", "a|b (ahead 1)", "a|b c (ahead 2)", "a|c", "c|", "c|"}},
      {"front slots go ahead of ordinary ones, behind earlier front slots",
       {"add a", "add b", "add c", "front t", "front u"},
       {"a| (ahead 0)", "a|b (ahead 1)", "a|b c (ahead 2)", "a|t b c (ahead 1)", "a|t u b c (ahead 2)"}},
      {"a paused queue grants only front slots and never takes the phone",
       {"pause", "add a", "add b", "front t", "leave t", "resume"},
       {"-|", "-|a (ahead 0)", "-|a b (ahead 1)", "t|a b (ahead 0)", "-|a b", "a|b"}},
      {"pausing with a holder keeps it",
       {"add a", "pause", "add b"},
       {"a| (ahead 0)", "a|", "a|b (ahead 1)"}},
      {"moves stay among slots of their kind",
       {"add h", "front t", "front u", "add a", "add b", "move a up", "move b front", "move b down", "move b down",
        "move u down", "move u front", "move a back", "move h up"},
       {"h| (ahead 0)", "h|t (ahead 1)", "h|t u (ahead 2)", "h|t u a (ahead 3)", "h|t u a b (ahead 4)", "h|t u a b",
        "h|t u b a", "h|t u a b", "h|t u a b", "h|t u a b", "h|u t a b", "h|u t a b ! to must be front, up or down",
        "h|u t a b ! conversation not found"}},
  };
  // EXPECT_EQ lets the later cases run after a mismatch, and the case name tells which script
  // failed.
  for (const Case& c : cases) EXPECT_EQ(Play(c.steps), c.want) << c.name;
}

}  // namespace
}  // namespace tarvio::conversations
