// Methods that come close to the function- and instruction-scope .NET rules without doing
// what they detect: each says which rule it must not match and why.
using System;
using System.Diagnostics;
using System.IO;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Security.Cryptography;

namespace Fixture.NearMisses {
  public class Almost {
    // start hidden process, run shell command, capture output: a visible editor, output not read.
    public static void Edit() {
      var si = new ProcessStartInfo("notepad.exe");
      si.UseShellExecute = true;
      Process.Start(si);
    }

    // create TCP/UDP socket: a raw ICMP socket (type 3, protocol 1).
    public static Socket Ping() {
      return new Socket(AddressFamily.InterNetwork, SocketType.Raw, ProtocolType.Icmp);
    }

    // load .NET assembly from bytes: loaded by name.
    public static Assembly ByName(string name) { return Assembly.Load(name); }

    // invoke entry point: the entry point is only looked at.
    public static string EntryName(Assembly a) { return a.EntryPoint.Name; }

    // find and invoke method via reflection: a method handed in is called, none is looked up.
    public static object Call(MethodInfo m) { return m.Invoke(null, null); }

    // run code through function pointer delegate: the pointer comes from the caller.
    public static Delegate Wrap(IntPtr p, Type t) { return Marshal.GetDelegateForFunctionPointer(p, t); }

    // hash with SHA256 or MD5: SHA-1.
    public static byte[] Sha1(byte[] data) {
      using (var h = SHA1.Create()) return h.ComputeHash(data);
    }

    // encrypt or decrypt via CryptoStream: a Base64 transform, no cipher.
    public static byte[] ToBase64(byte[] data) {
      var output = new MemoryStream();
      using (var cs = new CryptoStream(output, new ToBase64Transform(), CryptoStreamMode.Write)) cs.Write(data, 0, data.Length);
      return output.ToArray();
    }

    public static void Main() {}
  }
}
