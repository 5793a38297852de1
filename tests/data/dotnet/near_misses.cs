// Programs that come close to the capabilities of capabilities.cs without having them: the
// file-scope .NET rules must stay quiet on each of these.
using System;
using System.Diagnostics;
using System.Reflection;
using System.Runtime.InteropServices;
using Microsoft.Win32;

namespace NearMiss {
  // A type that merely shares the name of an obfuscator's marker, in a namespace.
  public class ConfusedByAttribute : Attribute {}

  class Program {
    // Memory in another process is written, but no thread is started there.
    [DllImport("kernel32.dll")] static extern IntPtr VirtualAllocEx(IntPtr p, IntPtr a, uint n, uint t, uint f);
    [DllImport("kernel32.dll")] static extern bool WriteProcessMemory(IntPtr p, IntPtr a, byte[] b, uint n, out IntPtr w);
    // A hook without keyboard state.
    [DllImport("user32.dll")] static extern IntPtr SetWindowsHookExW(int id, IntPtr fn, IntPtr mod, uint tid);
    [DllImport("user32.dll")] static extern IntPtr CallNextHookEx(IntPtr h, int c, IntPtr w, IntPtr l);

    static void Main() {
      Assembly self = Assembly.GetExecutingAssembly();
      Console.WriteLine(self.FullName + Process.GetCurrentProcess().Id);
      // Encoding, not decoding.
      Console.WriteLine(Convert.ToBase64String(new byte[] { 1, 2, 3 }));
      // The Run key is read, not written.
      RegistryKey run = Registry.CurrentUser.OpenSubKey(@"Software\Microsoft\Windows\CurrentVersion\Run");
      Console.WriteLine(run.GetValue("Updater"));
      IntPtr w;
      WriteProcessMemory(IntPtr.Zero, VirtualAllocEx(IntPtr.Zero, IntPtr.Zero, 1, 0x1000, 4), new byte[1], 1, out w);
      CallNextHookEx(SetWindowsHookExW(2, IntPtr.Zero, IntPtr.Zero, 0), 0, IntPtr.Zero, IntPtr.Zero);
    }
  }
}
