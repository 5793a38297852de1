// Methods for the function- and instruction-scope .NET rules and the CIL decoder: each
// method does one thing (start a process, touch files or the registry, talk over sockets or
// HTTP, hash or encrypt, load and call code through reflection, call kernel32 through
// P/Invoke), and a few have the shapes the decoder must get right (a switch, nested
// try/catch/finally, a string decoding loop, generic methods and types). Nothing here is
// meant to run.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Text;
using System.Threading;
using Microsoft.Win32;

namespace Fixture.Methods {
  public class Processes {
    public static void StartHidden() {
      var si = new ProcessStartInfo("notepad.exe");
      si.CreateNoWindow = true;
      si.UseShellExecute = false;
      Process.Start(si);
    }

    public static string RunShell(string command) {
      var si = new ProcessStartInfo("cmd.exe", "/c " + command);
      si.RedirectStandardOutput = true;
      si.UseShellExecute = false;
      var p = Process.Start(si);
      return p.StandardOutput.ReadToEnd();
    }

    public static int KillByName(string name) {
      int n = 0;
      foreach (var p in Process.GetProcessesByName(name)) {
        p.Kill();
        n++;
      }
      return n;
    }
  }

  public class Files {
    public static void Touch(string dir) {
      Directory.CreateDirectory(dir);
      string path = Path.Combine(dir, "notes.txt");
      File.WriteAllText(path, "some notes");
      string text = File.ReadAllText(path);
      File.Copy(path, path + ".bak");
      File.Move(path + ".bak", path + ".old");
      File.SetAttributes(path + ".old", FileAttributes.Hidden);
      foreach (var f in Directory.GetFiles(dir)) Console.WriteLine(f + text.Length);
      File.Delete(path);
    }
  }

  public class Registry_ {
    public static object Work() {
      RegistryKey key = Registry.CurrentUser.OpenSubKey("Software\\Fixture", true);
      key.SetValue("Counter", 1);
      object v = key.GetValue("Counter");
      RegistryKey sub = key.CreateSubKey("Child");
      sub.Close();
      key.DeleteSubKey("Child");
      return v;
    }
  }

  public class Network {
    public static int TcpEcho(string host) {
      var s = new Socket(AddressFamily.InterNetwork, SocketType.Stream, ProtocolType.Tcp);
      s.Connect(host, 7);
      s.Send(Encoding.ASCII.GetBytes("ping"));
      var buf = new byte[16];
      return s.Receive(buf);
    }

    public static void UdpHello(string host) {
      var s = new Socket(AddressFamily.InterNetwork, SocketType.Dgram, ProtocolType.Udp);
      s.SendTo(new byte[] { 1 }, new IPEndPoint(Dns.GetHostAddresses(host)[0], 53));
    }

    public static void Serve() {
      var listener = new TcpListener(IPAddress.Any, 8080);
      listener.Start();
      var client = listener.AcceptTcpClient();
      client.Close();
    }

    public static string Get(string url) {
      var request = (HttpWebRequest)WebRequest.Create(url);
      request.UserAgent = "Fixture/1.0";
      using (var response = request.GetResponse())
      using (var reader = new StreamReader(response.GetResponseStream())) return reader.ReadToEnd();
    }

    public static void Upload(string url, byte[] data) {
      using (var client = new WebClient()) client.UploadData(url, data);
    }
  }

  public class Crypto {
    public static byte[] Sha256(byte[] data) {
      using (var h = SHA256.Create()) return h.ComputeHash(data);
    }

    public static byte[] Md5(byte[] data) {
      using (var h = MD5.Create()) return h.ComputeHash(data);
    }

    public static byte[] Seal(byte[] data, RSAParameters key) {
      using (var rsa = new RSACryptoServiceProvider()) {
        rsa.ImportParameters(key);
        return rsa.Encrypt(data, true);
      }
    }

    public static byte[] Encrypt(byte[] data, string password) {
      var salt = new byte[8];
      new RNGCryptoServiceProvider().GetBytes(salt);
      var kdf = new Rfc2898DeriveBytes(password, salt, 1000);
      using (var alg = TripleDES.Create()) {
        alg.Key = kdf.GetBytes(24);
        var output = new MemoryStream();
        using (var cs = new CryptoStream(output, alg.CreateEncryptor(), CryptoStreamMode.Write)) cs.Write(data, 0, data.Length);
        return output.ToArray();
      }
    }

    public static byte[] Decrypt(byte[] data, SymmetricAlgorithm alg) {
      var output = new MemoryStream();
      using (var cs = new CryptoStream(output, alg.CreateDecryptor(), CryptoStreamMode.Write)) cs.Write(data, 0, data.Length);
      return output.ToArray();
    }
  }

  public class Loader {
    public static object RunPayload(string encoded) {
      byte[] raw = Convert.FromBase64String(encoded);
      Assembly a = Assembly.Load(raw);
      foreach (Type t in a.GetTypes()) Console.WriteLine(t.FullName);
      return a.EntryPoint.Invoke(null, new object[] { new string[0] });
    }

    public static object CallByName(Type type, string method) {
      MethodInfo m = type.GetMethod(method);
      return m.Invoke(null, null);
    }

    public static object Make(string typeName) {
      return Activator.CreateInstance(Type.GetType(typeName));
    }
  }

  public class Native {
    [DllImport("kernel32.dll", SetLastError = true)]
    static extern IntPtr VirtualAlloc(IntPtr address, UIntPtr size, uint type, uint protect);
    [DllImport("kernel32.dll")]
    static extern IntPtr CreateThread(IntPtr attributes, uint stack, IntPtr start, IntPtr param, uint flags,
                                      out uint id);
    [DllImport("kernel32.dll", EntryPoint = "GetTickCount")]
    static extern uint Ticks();

    delegate void Entry();

    public static void Run(byte[] code) {
      IntPtr mem = VirtualAlloc(IntPtr.Zero, (UIntPtr)code.Length, 0x3000, 0x40);
      Marshal.Copy(code, 0, mem, code.Length);
      var entry = (Entry)Marshal.GetDelegateForFunctionPointer(mem, typeof(Entry));
      entry();
    }

    public static void RunThread(IntPtr start) {
      uint id;
      CreateThread(IntPtr.Zero, 0, start, IntPtr.Zero, 0, out id);
    }

    public static uint Uptime() { return Ticks(); }
  }

  public class Host {
    public static string Describe() {
      Thread.Sleep(1500);
      return Environment.MachineName + "/" + Environment.UserName + "/" + Environment.OSVersion;
    }
  }

  // Shapes for the decoder and the instruction features.
  public class Shapes {
    static int calls;

    public static string Decode(string s, int key) {
      var sb = new StringBuilder();
      for (int i = 0; i < s.Length; i++) sb.Append((char)(s[i] ^ key));
      return sb.ToString();
    }

    public static long Classify(int x) {
      switch (x) {
        case 0: return 10;
        case 1: return -1;
        case 2: return 0x12345678;
        case 3: return 0x123456789ABCL;
        case 4: return (long)(2.5 * x);
        default: return calls++;
      }
    }

    public static string Guarded(string path) {
      string result = "none";
      try {
        try {
          result = File.ReadAllText(path);
        } catch (FileNotFoundException e) {
          result = e.Message;
        } catch (IOException) {
          result = "io";
        } finally {
          calls++;
        }
      } catch (Exception) {
        throw;
      }
      return result;
    }

    public static T Max<T>(List<T> items) where T : IComparable<T> {
      T best = items[0];
      foreach (T item in items)
        if (item.CompareTo(best) > 0) best = item;
      return best;
    }

    public static int Recurse(int n) { return n <= 1 ? 1 : n * Recurse(n - 1); }

    public static int Use() {
      var pair = new Pair<string, int>("abcd", 3);
      return Max(new List<int> { 1, 5, 3 }) + pair.Second + Recurse(4) + (int)Classify(2);
    }
  }

  public class Pair<A, B> {
    public A First;
    public B Second;
    public Pair(A a, B b) { First = a; Second = b; }
  }
}
