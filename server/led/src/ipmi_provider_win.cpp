// The inbox IPMI driver's WMI provider: class "Microsoft_IPMI" in "ROOT\WMI",
// method "RequestResponse" executed on the first instance of the class.
#include <cstdio>
#include <string>
#include <vector>

#include "kavro/led/ipmi_provider.h"
#include "kavro/os/wmi_facts.h"

namespace kavro::led {

namespace {

using os::Bstr;

// Takes the pointer by reference and nulls it, so a second release of the same member does
// nothing.
template <typename T>
void release(T*& object) {
  if (object) object->Release();
  object = nullptr;
}

// The variant holds a plain byte and owns no memory, so it needs no VariantClear.
HRESULT put_byte(IWbemClassObject* in, const wchar_t* name, uint8_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI1;
  v.bVal = value;
  return in->Put(name, 0, &v, 0);
}

// Holds one WMI connection from connect() to disconnect(), with requests in between. COM is
// initialised per thread, so both ends have to run on the same thread; IpmiSession::send keeps to
// this by closing after its command.
class WmiIpmiProvider : public IpmiProvider {
 public:
  ~WmiIpmiProvider() override { disconnect(); }

  int connect() override {
    // S_FALSE, given when COM is already initialised on this thread, is a success and still has to
    // be balanced by CoUninitialize. A thread already in a single-threaded apartment fails here.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return -1;
    com_ = true;
    if (os::wmi_connect(locator_, services_, L"ROOT\\WMI") != 0) {
      com_ = false;  // uninitialised by the failed connection
      return -1;
    }
    Bstr cls(L"Microsoft_IPMI");
    if (FAILED(services_->GetObject(cls.get(), 0, nullptr, &class_, nullptr))) return fail();
    Bstr instances(L"microsoft_ipmi");
    if (FAILED(services_->CreateInstanceEnum(instances.get(), 0, nullptr, &enum_))) return fail();
    ULONG returned = 0;
    // An empty enumeration is reported with a success code, so the count has to be tested as well.
    if (FAILED(enum_->Next(WBEM_INFINITE, 1, &instance_, &returned)) || returned == 0) return fail();
    VariantInit(&path_);
    // The relative path names the instance on which ExecMethod later runs the method, so a
    // connection without it is of no use.
    if (FAILED(instance_->Get(L"__RelPath", 0, &path_, nullptr, nullptr)) || path_.vt != VT_BSTR) return fail();
    return 0;
  }

  uint32_t request_response(uint8_t command, uint8_t network_function, uint8_t lun, uint8_t responder_address,
                            const std::vector<uint8_t>& data, IpmiProviderReply& reply) override {
    const uint32_t failed = 0x80041001u;
    // Before a successful connect() the request ends with WBEM_E_FAILED, a code that
    // wbem_error_name can put into words.
    if (!class_ || !services_ || path_.vt != VT_BSTR) return failed;
    IWbemClassObject* method = nullptr;
    IWbemClassObject* in = nullptr;
    IWbemClassObject* out = nullptr;
    Bstr method_name(L"RequestResponse");
    HRESULT hr = class_->GetMethod(method_name.get(), 0, &method, nullptr);
    // The method's input signature acts as a template: the spawned instance carries the parameters
    // of this one call.
    if (SUCCEEDED(hr)) hr = method->SpawnInstance(0, &in);
    release(method);
    if (FAILED(hr)) return static_cast<uint32_t>(hr);

    // From here each step runs only while hr is still a success, so the first failure reaches the
    // single exit below, which releases the input object.
    hr = put_byte(in, L"Command", command);
    if (SUCCEEDED(hr)) hr = put_byte(in, L"NetworkFunction", network_function);
    if (SUCCEEDED(hr)) hr = put_byte(in, L"Lun", lun);
    if (SUCCEEDED(hr)) hr = put_byte(in, L"ResponderAddress", responder_address);
    if (SUCCEEDED(hr)) {
      VARIANT size;
      VariantInit(&size);
      size.vt = VT_I4;
      size.lVal = static_cast<LONG>(data.size());
      hr = in->Put(L"RequestDataSize", 0, &size, 0);
    }
    if (SUCCEEDED(hr)) {
      SAFEARRAYBOUND bound{static_cast<ULONG>(data.size()), 0};
      SAFEARRAY* bytes = SafeArrayCreate(VT_UI1, 1, &bound);
      if (!bytes) {
        std::printf("ipmi_cmdraw_ms: SafeArrayCreate failed\n");
        hr = E_OUTOFMEMORY;
      } else {
        for (LONG i = 0; i < static_cast<LONG>(data.size()); ++i) {
          uint8_t b = data[static_cast<size_t>(i)];
          SafeArrayPutElement(bytes, &i, &b);
        }
        VARIANT array;
        VariantInit(&array);
        array.vt = VT_ARRAY | VT_UI1;
        array.parray = bytes;
        hr = in->Put(L"RequestData", 0, &array, 0);
        if (FAILED(hr)) std::printf("Put(RequestData) error %lx\n", static_cast<unsigned long>(hr));
        // The variant owns the array, so clearing it frees the bytes whether or not Put succeeded.
        VariantClear(&array);
      }
    }
    if (FAILED(hr)) {
      release(in);
      return static_cast<uint32_t>(hr);
    }

    hr = services_->ExecMethod(path_.bstrVal, method_name.get(), 0, nullptr, in, &out, nullptr);
    release(in);
    if (FAILED(hr)) {
      uint32_t code = static_cast<uint32_t>(hr);
      std::printf("ipmi_cmdraw_ms: RequestResponse error %x %s\n", code, wbem_error_name(code));
      return code;
    }
    // The variant is cleared between reads because it is reused. A property that cannot be read
    // leaves its reply field unset, and the session then refuses a reply without completion code
    // or size.
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(out->Get(L"CompletionCode", 0, &v, nullptr, nullptr))) {
      reply.completion_code = static_cast<uint8_t>(v.vt == VT_UI1 ? v.bVal : v.lVal);
    }
    VariantClear(&v);
    if (SUCCEEDED(out->Get(L"ResponseDataSize", 0, &v, nullptr, nullptr))) {
      reply.response_data_size = static_cast<uint32_t>(v.lVal);
    }
    VariantClear(&v);
    if (SUCCEEDED(out->Get(L"ResponseData", 0, &v, nullptr, nullptr)) && (v.vt & VT_ARRAY) && v.parray) {
      // These starting bounds describe an empty range, so the loop copies nothing if the real ones
      // cannot be had. The upper bound is inclusive: 0 to 3 gives four bytes.
      LONG low = 0, high = -1;
      SafeArrayGetLBound(v.parray, 1, &low);
      SafeArrayGetUBound(v.parray, 1, &high);
      std::vector<uint8_t> bytes;
      for (LONG i = low; i <= high; ++i) {
        uint8_t b = 0;
        SafeArrayGetElement(v.parray, &i, &b);
        bytes.push_back(b);
      }
      reply.response_data = std::move(bytes);
    }
    VariantClear(&v);
    release(out);
    return 0;
  }

  // May be called at any stage and more than once. Interfaces go in the reverse order of their
  // creation, and COM is uninitialised last because no interface may be released after it.
  void disconnect() override {
    if (path_.vt != VT_EMPTY) VariantClear(&path_);
    release(instance_);
    release(enum_);
    release(class_);
    release(services_);
    release(locator_);
    if (com_) CoUninitialize();
    com_ = false;
  }

 private:
  // Undoes a half-finished connect(), since the session does not call disconnect() for a
  // connection that failed to open.
  int fail() {
    disconnect();
    return -1;
  }

  bool com_ = false;
  IWbemLocator* locator_ = nullptr;
  IWbemServices* services_ = nullptr;
  IWbemClassObject* class_ = nullptr;
  IEnumWbemClassObject* enum_ = nullptr;
  IWbemClassObject* instance_ = nullptr;
  // Zeroed means VT_EMPTY, which disconnect() and request_response() both read as "no instance
  // path yet".
  VARIANT path_{};
};

}  // namespace

std::unique_ptr<IpmiProvider> make_system_ipmi_provider() { return std::make_unique<WmiIpmiProvider>(); }

}  // namespace kavro::led
