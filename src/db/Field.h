#ifndef SRC_DB_FIELD_H_
#define SRC_DB_FIELD_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "db/SQLUtils.h"
#include "hebase/CTile.h"

namespace ulvarix {

class HeContext;

/// Kinds of table field.
enum FieldType : int32_t
{
  HYBRID_BITWISE = 0, // integers as one tile per bit, least significant first, two's complement
  NUM = 1,            // real values in one tile
  INDICATORS = 2,     // one tile of 0/1 condition results
  MASK = 3            // 1 in the slots of a batch that carry rows
};

/// One column's values for one batch of rows (one row per slot), or a comparison value, an indicator,
/// a partial query result or a batch mask. Copies share the mask object.
class Field
{
  const HeContext& he;
  std::vector<CTile> tiles;
  FieldType type = NUM;
  std::shared_ptr<SQLUtils> sqlUtils;
  std::shared_ptr<Field> mask;

public:
  Field(const HeContext& he, const std::vector<CTile>& tiles, const std::shared_ptr<Field>& mask, FieldType type);
  Field(const HeContext& he, const CTile& tile, const std::shared_ptr<Field>& mask, FieldType type);
  explicit Field(const HeContext& he);
  Field(const Field& src) = default;
  Field& operator=(const Field& src);

  std::streamoff save(std::ostream& out) const;
  std::streamoff load(std::istream& in);
  std::streamoff saveToFile(const std::string& path) const;
  std::streamoff loadFromFile(const std::string& path);

  Field createIndicator(const Field& fieldToCompare, bool inverseOptimization, ComparisonType comparison,
                        bool multByMask) const;

  void sumWithOtherField(const Field& other);
  void innerSum();
  void multWithOtherField(const Field& other);
  void multWithOtherCipher(const CTile& c);
  void multByScalar(double x);
  void multByIndicator(const Field& indicator);
  Field multByIndicatorsAndMutate(const Field& indicator) const;
  void multWithMaskInplace();
  void updateMask(const std::shared_ptr<Field>& newMask) { mask = newMask; }

  bool isBitWise() const { return type == HYBRID_BITWISE; }
  FieldType getType() const { return type; }
  const std::vector<CTile>& getTiles() const { return tiles; }
  std::vector<CTile>& getTiles() { return tiles; }
  const std::shared_ptr<Field>& getMask() const { return mask; }
  const HeContext& getHeContext() const { return he; }

  void debugPrint() const;
};

} // namespace ulvarix

#endif
