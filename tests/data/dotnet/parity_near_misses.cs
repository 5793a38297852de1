// Near misses of the rules proven on parity.cs: each method comes close to one of them without
// the behaviour it names. Nothing here is meant to run.
using System;
using System.Diagnostics;
using System.Management;
using System.Runtime.InteropServices;
using System.Security.Cryptography;

namespace Fixture.ParityNearMisses {
  public class NearMisses {
    // schtasks lists the tasks; nothing is scheduled.
    public static void ListTasks() { Process.Start("schtasks.exe", "/query /fo list"); }

    // A WMI method of a service, not of Win32_Process.
    public static object StartService() {
      var service = new ManagementObject("Win32_Service.Name='Spooler'");
      return service.InvokeMethod("StartService", null);
    }

    // A WMI query of the operating system, not of the security products.
    public static int Caption() {
      return new ManagementObjectSearcher("SELECT Caption FROM Win32_OperatingSystem").Get().Count;
    }

    // The program's own event log emptied, none of Windows' logs.
    public static void ClearOwnLog() { new EventLog("FixtureApp").Clear(); }

    // SHA-256, neither SHA-1 nor SHA-512.
    public static byte[] Sha256(byte[] data) { return SHA256.Create().ComputeHash(data); }
  }

  public class Native {
    // Keys polled for a hot key, without the foreground window's title.
    [DllImport("user32.dll")] public static extern short GetAsyncKeyState(int key);
    // An APC queued to a thread of this process: nothing is written into another one.
    [DllImport("kernel32.dll")] public static extern IntPtr OpenThread(uint access, bool inherit, uint tid);
    [DllImport("kernel32.dll")] public static extern uint QueueUserAPC(IntPtr fn, IntPtr thread, IntPtr data);
    // The screen's device context asked for its size, not copied.
    [DllImport("user32.dll")] public static extern IntPtr GetDC(IntPtr window);
    [DllImport("gdi32.dll")] public static extern int GetDeviceCaps(IntPtr dc, int index);
  }
}
