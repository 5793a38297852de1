"""Sandbox fixture of the data-manipulation rules: rules_data.json (and its DRAKVUF and VMRay
forms), one process per behaviour of the Windows crypto, DPAPI, encoding, compression and
random-number APIs, with the near misses the rules must not take for them. Process ids
7000-7999; tests/cli/rules_data.sh names the expectations."""


def write(m, h):
    call, arg = h.call, h.arg
    P, proc = h.processes()

    def crypt(api, *args):
        return call(api, *args, ret="0x00000001", category="crypto")

    def cng(api, *args):
        return call(api, *args, category="crypto")

    acquire = crypt("CryptAcquireContextW", arg("CryptProv", "0x00a1b200"), arg("Container", ""),
                    arg("Provider", "Microsoft Enhanced RSA and AES Cryptographic Provider"),
                    arg("ProvType", "24", "PROV_RSA_AES"), arg("Flags", "0xf0000000", "CRYPT_VERIFYCONTEXT"))

    def create_hash(algid, pretty):
        return crypt("CryptCreateHash", arg("CryptProv", "0x00a1b200"), arg("Algid", algid, pretty),
                     arg("Key", "0x00000000"), arg("CryptHash", "0x00a1b210"))

    hash_data = crypt("CryptHashData", arg("CryptHash", "0x00a1b210"), arg("Buffer", "password"),
                      arg("Length", "8"))

    def open_provider(name):
        return cng("BCryptOpenAlgorithmProvider", arg("Algorithm", "0x00b10000"), arg("AlgId", name),
                   arg("Implementation", ""), arg("Flags", "0x00000000"))

    encrypt = crypt("CryptEncrypt", arg("CryptKey", "0x00a1b220"), arg("Final", "1"), arg("Buffer", "PK\\x03\\x04"),
                    arg("Length", "4096"))

    # ---- call scope
    proc(7000, "cryptencrypt.exe", [acquire, encrypt])
    proc(7001, "bcryptdecrypt.exe", [cng("BCryptDecrypt", arg("Key", "0x00b10010"), arg("Input", "\\x8f\\x1a"),
                                         arg("InputLength", "16"), arg("Flags", "0x00000001"))])
    proc(7010, "rtlcompress.exe", [call("RtlCompressBuffer", arg("CompressionFormat", "0x00000102"),
                                        arg("UncompressedBufferSize", "4096"), arg("CompressedBufferSize", "4096"),
                                        category="misc")])
    proc(7011, "xpress.exe", [call("RtlDecompressBuffer", arg("CompressionFormat", "0x00000003"),
                                   arg("UncompressedBufferSize", "4096"), arg("CompressedBufferSize", "1024"),
                                   category="misc")])  # near miss of LZNT1: the Xpress format
    proc(7012, "inflate.exe", [call("uncompress", arg("DestLen", "4096"), arg("SourceLen", "1024"), category="misc")])
    proc(7020, "lznt1.exe", [call("RtlDecompressBuffer", arg("CompressionFormat", "0x00000002"),
                                  arg("UncompressedBufferSize", "4096"), arg("CompressedBufferSize", "1024"),
                                  category="misc")])
    proc(7030, "crc.exe", [call("RtlComputeCrc32", arg("PartialCrc", "0x00000000"), arg("Buffer", "velk"),
                                arg("Length", "4"), category="misc")])
    proc(7044, "importkey.exe", [acquire, crypt("CryptImportKey", arg("CryptProv", "0x00a1b200"),
                                                arg("Data", "\\x06\\x02\\x00\\x00\\x00\\xa4"), arg("DataLen", "148"),
                                                arg("PubKey", "0x00000000"), arg("Flags", "0x00000000"))])
    proc(7045, "protect.exe", [crypt("CryptProtectData", arg("DataIn", "secret"), arg("Description", "fixture"),
                                     arg("Flags", "0x00000000"))])
    proc(7046, "unprotect.exe", [crypt("CryptUnprotectData", arg("DataIn", "\\x01\\x00\\x00\\x00\\xd0\\x8c"),
                                       arg("Flags", "0x00000000"))])
    proc(7050, "tobase64.exe", [crypt("CryptBinaryToStringW", arg("Binary", "\\x4d\\x5a"), arg("BinaryLen", "2"),
                                      arg("Flags", "0x00000001", "CRYPT_STRING_BASE64"))])
    proc(7060, "random.exe", [crypt("CryptGenRandom", arg("CryptProv", "0x00a1b200"), arg("Length", "16")),
                              call("SystemFunction036", arg("RandomBuffer", "\\x00"), arg("RandomBufferLength", "16"),
                                   ret="0x00000001", category="misc")])

    # ---- thread scope
    proc(7002, "hashdata.exe", [acquire, create_hash("0x00008004", "CALG_SHA1"), hash_data])
    proc(7003, "hashsplit.exe", [acquire, create_hash("0x00008004", "CALG_SHA1")], [hash_data])  # near miss
    proc(7004, "bcrypthash.exe", [open_provider("SHA512"),
                                  cng("BCryptHash", arg("Algorithm", "0x00b10000"), arg("Input", "velk"),
                                      arg("InputLength", "4"), arg("OutputLength", "64"))])
    proc(7040, "aes.exe", [acquire, crypt("CryptGenKey", arg("CryptProv", "0x00a1b200"),
                                          arg("Algid", "0x00006610", "CALG_AES_256"), arg("Flags", "0x00000001"),
                                          arg("CryptKey", "0x00a1b220")), encrypt])
    proc(7041, "rc4.exe", [acquire, create_hash("0x00008004", "CALG_SHA1"), hash_data,
                           crypt("CryptDeriveKey", arg("CryptProv", "0x00a1b200"),
                                 arg("Algid", "0x00006801", "CALG_RC4"), arg("BaseData", "0x00a1b210"),
                                 arg("Flags", "0x00000000"), arg("CryptKey", "0x00a1b220")), encrypt])
    proc(7042, "md5.exe", [acquire, create_hash("0x00008003", "CALG_MD5"), hash_data])
    proc(7043, "sha256.exe", [open_provider("SHA256"),
                              cng("BCryptCreateHash", arg("Algorithm", "0x00b10000"), arg("Hash", "0x00b10020")),
                              cng("BCryptHashData", arg("Hash", "0x00b10020"), arg("Input", "velk"),
                                  arg("InputLength", "4"))])
    proc(7047, "cngaes.exe", [open_provider("AES"),
                              cng("BCryptGenerateSymmetricKey", arg("Algorithm", "0x00b10000"), arg("Key", "0x00b10010")),
                              cng("BCryptEncrypt", arg("Key", "0x00b10010"), arg("Input", "PK\\x03\\x04"),
                                  arg("InputLength", "16"), arg("Flags", "0x00000001"))])
    proc(7048, "cngrc4.exe", [open_provider("RC4"),
                              cng("BCryptGenerateSymmetricKey", arg("Algorithm", "0x00b10000"), arg("Key", "0x00b10010")),
                              cng("BCryptEncrypt", arg("Key", "0x00b10010"), arg("Input", "PK\\x03\\x04"),
                                  arg("InputLength", "16"), arg("Flags", "0x00000000"))])
    proc(7049, "aessplit.exe", [acquire, crypt("CryptGenKey", arg("CryptProv", "0x00a1b200"),
                                               arg("Algid", "0x00000001", "AT_KEYEXCHANGE"), arg("Flags", "0x00000001"),
                                               arg("CryptKey", "0x00a1b220"))],
         [crypt("CryptSetKeyParam", arg("CryptKey", "0x00a1b220"), arg("Param", "0x00006610"))])  # near miss

    m.write("rules_data.json", m.report(P, name="rules_data.exe"))
