// The fixed tables of the G-code dialect: modal groups, the execution order
// of the words of one block, and the offset slots of coordinate systems.
#include <algorithm>
#include <cmath>

#include "gcode/translator.h"
#include "utils/format.h"

namespace gcode {
namespace {

Word G(double v) { return {'G', v}; }
Word M(double v) { return {'M', v}; }

// Each group's default is the word a new translator starts from; groups 12, 13 and 18 get an empty
// Word because nothing in them stays in force. The map key doubles as an index into the state's
// modes, so a new group number must fit there too.
std::map<int, ModalGroup> buildGroups() {
  std::map<int, ModalGroup> g;
  auto add = [&](int n, const char* name, Word def, std::vector<Word> words) {
    g[n] = ModalGroup{n, name, def, std::move(words)};
  };
  add(1, "Motion", G(0),
      {G(0), G(1), G(2), G(3), G(38.2), G(80), G(81), G(82), G(83), G(84), G(85), G(86), G(87), G(88), G(89)});
  add(2, "Plane Selection", G(17), {G(17), G(18), G(19)});
  add(3, "Distance Mode", G(91), {G(90), G(91)});
  add(4, "Arc Distance Mode", G(91.1), {G(90.1), G(91.1)});
  add(5, "Feed Rate Mode", G(94), {G(93), G(94), G(95)});
  add(6, "Units", G(21), {G(20), G(21)});
  add(7, "Curret Radius Compensation", G(40), {G(40), G(41), G(42)});
  add(8, "Tool Length Offset", G(49), {G(43), G(44), G(49)});
  add(9, "Return Mode in Canned Cycles", G(99), {G(98), G(99)});
  add(10, "Coordinate System Selection", G(54),
      {G(54), G(55), G(56), G(57), G(58), G(59), G(59.1), G(59.2), G(59.3), G(54.1)});
  add(11, "Path Control Mode", G(64), {G(61), G(61.1), G(64)});
  add(12, "Stopping", Word{}, {M(0), M(1), M(2), M(30), M(60)});
  add(13, "Tool Change", Word{}, {M(6)});
  add(14, "Spindle Turning", M(5), {M(3), M(4), M(5)});
  add(15, "Flood Coolant", M(9), {M(7), M(9)});
  add(16, "Mist Coolant", M(9), {M(8), M(9)});
  add(17, "Feed and Speed Override Switches", M(49), {M(48), M(49)});
  add(18, "Non-Modal Codes with Coordinates", Word{}, {G(10), G(28), G(30), G(92), G(92.1), G(92.2), G(92.3)});
  return g;
}

// Inverts the group table. A word listed in several groups collects all of their numbers in
// ascending order: M9 ends up with 15 and 16, so one M9 switches both coolant groups off.
std::map<Word, std::vector<int>> buildWordGroups() {
  std::map<Word, std::vector<int>> out;
  for (const auto& [number, group] : ModalGroups())
    for (const Word& w : group.Words) out[w].push_back(number);
  return out;
}

std::vector<category> buildCategories() {
  auto grp = [](char letter, int group) { return category{letter, group, 0, false, 0}; };
  auto letter = [](char l) { return category{l, 0, 0, false, 0}; };
  // The order of this list is the order of execution. Feed rate mode comes before F, and motion
  // near the end, after the words that set its feed, spindle, units and offsets. The entry with
  // letter 0 has to stay last, as it is the fallback of getCategoryForWord.
  std::vector<category> c = {
      grp('G', 5),  letter('F'), letter('S'), letter('T'), grp('M', 13), grp('M', 14),
      grp('M', 15), grp('M', 16), grp('M', 17), category{'G', 0, 4, true, 0},
      grp('G', 2),  grp('G', 6),  grp('G', 7),  grp('G', 8),  grp('G', 10), grp('G', 11),
      grp('G', 3),  grp('G', 4),  grp('G', 9),  grp('G', 18), grp('G', 1),  grp('M', 12),
      category{0, 0, 0, false, 0},
  };
  for (size_t i = 0; i < c.size(); i++) c[i].Index = static_cast<int>(i);
  return c;
}

// The tables are never freed: a request still translating while the
// process exits finds them intact.
const std::vector<category>& categories() {
  static const auto* c = new std::vector<category>(buildCategories());
  return *c;
}

}  // namespace

const std::map<int, ModalGroup>& ModalGroups() {
  static const auto* g = new std::map<int, ModalGroup>(buildGroups());
  return *g;
}

const std::vector<int>& GroupsOfWord(const Word& word) {
  static const auto* groups = new std::map<Word, std::vector<int>>(buildWordGroups());
  static const auto* none = new std::vector<int>();
  auto it = groups->find(word);
  return it == groups->end() ? *none : it->second;
}

// Tries the most specific match first. G4 is in no modal group and is found by its value; G1 is
// found through group 1; F, S and T match by letter alone. A letter without a category, such as X,
// gets the last entry and so sorts behind everything else.
const category& getCategoryForWord(const Word& word) {
  const auto& all = categories();
  for (const category& c : all)
    if (c.Letter == word.Letter && c.hasValue && c.Value == word.Value) return c;
  const std::vector<int>& groups = GroupsOfWord(word);
  for (const category& c : all)
    if (c.Letter == word.Letter && c.ModalGroup != 0 &&
        std::find(groups.begin(), groups.end(), c.ModalGroup) != groups.end())
      return c;
  for (const category& c : all)
    if (c.Letter == word.Letter) return c;
  return all.back();
}

std::vector<parsedWord> sortWordsForExecution(const std::vector<parsedWord>& words) {
  std::vector<parsedWord> sorted = words;
  // The sort must be stable, so that words of equal rank keep their order from the block. For G1
  // X10 F100 M3 the ranks are 20, 22, 1 and 5, which gives F100 M3 G1 X10.
  std::stable_sort(sorted.begin(), sorted.end(), [](const parsedWord& a, const parsedWord& b) {
    return getCategoryForWord(a.Word).Index < getCategoryForWord(b.Word).Index;
  });
  return sorted;
}

// Maps G54 to G59 onto slots 0 to 5, G59.1 to G59.3 onto 6 to 8, and G92 onto its own slot in the
// same array. A failure also carries index 0, which is a valid slot, so callers must test the
// error before using the index.
std::pair<int, errors::Err> getCoordinateSystemIndex(const Word& word) {
  const double v = word.Value;
  if (v >= 54 && v <= 59) return {static_cast<int>(v - 54), nullptr};
  if (v == 59.1) return {6, nullptr};
  if (v == 59.2) return {7, nullptr};
  if (v == 59.3) return {8, nullptr};
  if (v == 92) return {kG92Slot, nullptr};
  return {0, errors::ErrInvalidArgument("Invalid coordinate system " + word.String() + ".")};
}

}  // namespace gcode
