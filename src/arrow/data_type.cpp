#include "arrow/data_type.hpp"

namespace veltrane::arrow {

std::string DataType::name() const {
  switch (id_) {
    case TypeId::Utf8:
      return "utf8";
  }
  return "unknown";
}

const DataTypePtr& utf8() {
  static const DataTypePtr instance = std::make_shared<const DataType>(TypeId::Utf8);
  return instance;
}

}  // namespace veltrane::arrow
