/*
 * Forwards plaintext operations to a pair of plaintexts, one per context. Setters, printing,
 * saving and loading reach both halves; chain index and scale are read from the first, and the
 * slot count comes from the debug context.
 */
#include "hebase/mockup/DebugPlaintext.h"

#include "hebase/mockup/DebugContext.h"

#include <istream>
#include <ostream>

namespace ulvarix {

DebugPlaintext::DebugPlaintext(const DebugContext& he, std::shared_ptr<AbstractPlaintext> p1,
                               std::shared_ptr<AbstractPlaintext> p2)
    : AbstractPlaintext(he), debugHe(he), p1(std::move(p1)), p2(std::move(p2))
{
}

// Clones both halves instead of copying the pointers; with shared halves, setScale on the copy
// would change the original too.
DebugPlaintext::DebugPlaintext(const DebugPlaintext& src)
    : AbstractPlaintext(src), debugHe(src.debugHe), p1(src.p1->doClone()), p2(src.p2->doClone())
{
}

void DebugPlaintext::debugPrint(const std::string& title, Verbosity verbosity, std::ostream& out) const
{
  p1->debugPrint("p1: " + title, verbosity, out);
  p2->debugPrint("p2: " + title, verbosity, out);
}

// One empty half is enough to make the pair empty, since operations on the pair need both.
bool DebugPlaintext::isEmpty() const { return p1->isEmpty() || p2->isEmpty(); }

std::shared_ptr<AbstractPlaintext> DebugPlaintext::doClone() const { return std::make_shared<DebugPlaintext>(*this); }

std::streamoff DebugPlaintext::save(std::ostream& stream) const
{
  // The size is the distance between stream positions, so it covers both halves: 100 and 140 bytes
  // give 240. A failed stream gives -1.
  const std::streampos start = stream.tellp();
  p1->save(stream);
  p2->save(stream);
  return stream ? std::streamoff(stream.tellp() - start) : -1;
}

std::streamoff DebugPlaintext::load(std::istream& stream)
{
  const std::streampos start = stream.tellg();
  // Must read in the order save writes, first half and then second.
  p1->load(stream);
  p2->load(stream);
  return stream ? std::streamoff(stream.tellg() - start) : -1;
}

void DebugPlaintext::setChainIndex(int chainIndex)
{
  p1->setChainIndex(chainIndex);
  p2->setChainIndex(chainIndex);
}

int DebugPlaintext::getChainIndex() const { return p1->getChainIndex(); }

void DebugPlaintext::setScale(double scale)
{
  p1->setScale(scale);
  p2->setScale(scale);
}

double DebugPlaintext::getScale() const { return p1->getScale(); }
int DebugPlaintext::slotCount() const { return debugHe.slotCount(); }

} // namespace ulvarix
