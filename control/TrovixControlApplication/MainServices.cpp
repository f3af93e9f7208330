#include "MainServices.h"

namespace MainServices {

bool LocalServerAvailable = false;

std::unique_ptr<qvcl::TRegistry64> Registry64Create() {
  auto registry = std::make_unique<qvcl::TRegistry64>();
  registry->SetRootKey(HKEY_LOCAL_MACHINE);
  return registry;
}

void RegistryKeyOpenWrite(qvcl::TRegistry64& registry, const AnsiString& path, bool create) {
  if (!registry.OpenKey(path, create))
    throw vcl::Exception("Not enough privilege to create/change the key - " + path);
}

}  // namespace MainServices
