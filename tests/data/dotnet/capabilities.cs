// One method per capability that the file-scope .NET rules look for: each references the
// framework members or declares the P/Invoke imports a program with that capability has.
// Nothing here is meant to run.
using System;
using System.CodeDom.Compiler;
using System.Diagnostics;
using System.Drawing;
using System.IO;
using System.IO.Compression;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Reflection.Emit;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Windows.Forms;
using Microsoft.Win32;

namespace Fixture {
  static class Native {
    [DllImport("kernel32.dll")] public static extern IntPtr OpenProcess(uint access, bool inherit, int pid);
    [DllImport("kernel32.dll")] public static extern IntPtr VirtualAllocEx(IntPtr p, IntPtr a, uint n, uint t, uint f);
    [DllImport("kernel32.dll")] public static extern bool WriteProcessMemory(IntPtr p, IntPtr a, byte[] b, uint n, out IntPtr w);
    [DllImport("kernel32.dll")] public static extern IntPtr CreateRemoteThread(IntPtr p, IntPtr a, uint s, IntPtr f, IntPtr x, uint c, IntPtr id);
    [DllImport("kernel32.dll", CharSet = CharSet.Unicode)] public static extern bool CreateProcessW(string app, string cmd, IntPtr pa, IntPtr ta, bool inherit, uint flags, IntPtr env, string dir, byte[] si, byte[] pi);
    [DllImport("ntdll.dll")] public static extern int NtUnmapViewOfSection(IntPtr p, IntPtr a);
    [DllImport("kernel32.dll")] public static extern bool SetThreadContext(IntPtr t, byte[] ctx);
    [DllImport("kernel32.dll")] public static extern uint ResumeThread(IntPtr t);
    [DllImport("user32.dll", EntryPoint = "SetWindowsHookExW")] public static extern IntPtr Hook(int id, IntPtr fn, IntPtr mod, uint tid);
    [DllImport("user32.dll")] public static extern IntPtr CallNextHookEx(IntPtr h, int c, IntPtr w, IntPtr l);
    [DllImport("user32.dll")] public static extern int ToUnicode(uint vk, uint sc, byte[] ks, byte[] buf, int n, uint f);
    [DllImport("kernel32.dll", CharSet = CharSet.Ansi)] public static extern IntPtr GetProcAddress(IntPtr m, string name);
    [DllImport("kernel32.dll", EntryPoint = "LoadLibraryA")] public static extern IntPtr Load(string name);
  }

  class Capabilities {
    static void Inject(int pid, byte[] code) {
      IntPtr p = Native.OpenProcess(0x1F0FFF, false, pid);
      IntPtr at = Native.VirtualAllocEx(p, IntPtr.Zero, (uint)code.Length, 0x3000, 0x40);
      IntPtr written;
      Native.WriteProcessMemory(p, at, code, (uint)code.Length, out written);
      Native.CreateRemoteThread(p, IntPtr.Zero, 0, at, IntPtr.Zero, 0, IntPtr.Zero);
    }
    static void Hollow(byte[] si, byte[] pi, byte[] ctx) {
      Native.CreateProcessW(null, "svchost.exe", IntPtr.Zero, IntPtr.Zero, false, 4, IntPtr.Zero, null, si, pi);
      Native.NtUnmapViewOfSection(IntPtr.Zero, IntPtr.Zero);
      Native.SetThreadContext(IntPtr.Zero, ctx);
      Native.ResumeThread(IntPtr.Zero);
    }
    static object LoadAndRun(byte[] image) {
      Assembly a = Assembly.Load(image);
      return a.EntryPoint.Invoke(null, new object[] { new string[0] });
    }
    static Stream Resource() { return Assembly.GetExecutingAssembly().GetManifestResourceStream("payload.bin"); }
    static bool Debugged() { return Debugger.IsAttached; }
    static byte[] Download(string url) { return new WebClient().DownloadData(url); }
    static void Start(string path) { Process.Start(path); }
    static void Kill(Process p) { p.Kill(); }
    static void Persist(string path) {
      RegistryKey run = Registry.CurrentUser.OpenSubKey(@"Software\Microsoft\Windows\CurrentVersion\Run", true);
      run.SetValue("Updater", path);
    }
    static void KeyHook() {
      IntPtr h = Native.Hook(13, IntPtr.Zero, IntPtr.Zero, 0);
      Native.ToUnicode(0, 0, null, null, 0, 0);
      Native.CallNextHookEx(h, 0, IntPtr.Zero, IntPtr.Zero);
    }
    static void Screenshot(Bitmap b) { Graphics.FromImage(b).CopyFromScreen(0, 0, 0, 0, b.Size); }
    static string ClipboardText() { return Clipboard.GetText(); }
    static ICryptoTransform Aes128(byte[] key, byte[] iv) { return new RijndaelManaged().CreateDecryptor(key, iv); }
    static byte[] Base64(string s) { return Convert.FromBase64String(s); }
    static Stream Inflate(Stream s) { return new GZipStream(s, CompressionMode.Decompress); }
    static CompilerResults Compile(string source) {
      CodeDomProvider provider = CodeDomProvider.CreateProvider("CSharp");
      return provider.CompileAssemblyFromSource(new CompilerParameters(), source);
    }
    static void Emit() {
      AssemblyBuilder ab = AppDomain.CurrentDomain.DefineDynamicAssembly(new AssemblyName("x"), AssemblyBuilderAccess.Run);
      MethodBuilder mb = ab.DefineDynamicModule("x").DefineGlobalMethod("f", MethodAttributes.Static, null, null);
      mb.GetILGenerator().Emit(OpCodes.Ret);
    }
    static Stream Connect(string host) {
      TcpClient client = new TcpClient();
      client.Connect(host, 443);
      return client.GetStream();
    }
    static byte[] Unprotect(byte[] blob) { return ProtectedData.Unprotect(blob, null, DataProtectionScope.CurrentUser); }
    static IntPtr Resolve() { return Native.GetProcAddress(Native.Load("kernel32.dll"), "Sleep"); }

    static void Main() {}
  }
}
