// The .NET counterparts of native capabilities: registry enumeration, services, WMI,
// discovery through the framework, more hashes and ciphers, file times and attributes, event
// logs, mutexes, scheduled tasks through schtasks, and the P/Invoke imports of screen
// capture, key-state polling and APC injection. One behaviour per method, as in methods.cs;
// nothing here is meant to run.
using System;
using System.Diagnostics;
using System.IO;
using System.Management;
using System.Net.NetworkInformation;
using System.Runtime.InteropServices;
using System.Security.Cryptography;
using System.Security.Principal;
using System.ServiceProcess;
using System.Text;
using System.Threading;
using Microsoft.Win32;

namespace Fixture.Parity {
  public class Registry_ {
    public static int EnumerateRunKeys() {
      var key = Registry.LocalMachine.OpenSubKey(@"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall");
      return key.GetSubKeyNames().Length + key.GetValueNames().Length;
    }

    public static object ReadRemote(string host) {
      var key = RegistryKey.OpenRemoteBaseKey(RegistryHive.LocalMachine, host);
      return key.OpenSubKey(@"SOFTWARE\Microsoft\Windows NT\CurrentVersion").GetValue("ProductName");
    }
  }

  public class Services {
    public static void StartService(string name) { new ServiceController(name).Start(); }
    public static void StopService(string name) { new ServiceController(name).Stop(); }
    public static int ListServices() { return ServiceController.GetServices().Length; }
  }

  public class Wmi {
    public static int QueryProcesses() {
      var searcher = new ManagementObjectSearcher("SELECT * FROM Win32_Process");
      return searcher.Get().Count;
    }

    public static object StartProcess(string command) {
      var cls = new ManagementClass(@"\\.\root\cimv2", "Win32_Process", null);
      return cls.InvokeMethod("Create", new object[] {command});
    }

    public static int ListAntivirus() {
      var searcher = new ManagementObjectSearcher(@"root\SecurityCenter2", "SELECT * FROM AntiVirusProduct");
      return searcher.Get().Count;
    }
  }

  public class Discovery {
    public static string TempDirectory() { return Environment.GetEnvironmentVariable("TEMP"); }
    public static int Drives() { return DriveInfo.GetDrives().Length; }

    public static bool IsAdministrator() {
      var principal = new WindowsPrincipal(WindowsIdentity.GetCurrent());
      return principal.IsInRole(WindowsBuiltInRole.Administrator);
    }

    public static int Interfaces() { return NetworkInterface.GetAllNetworkInterfaces().Length; }
  }

  public class Crypto {
    public static byte[] Sha1(byte[] data) { return SHA1.Create().ComputeHash(data); }
    public static byte[] Sha512(byte[] data) { return SHA512.Create().ComputeHash(data); }
    public static byte[] Hmac(byte[] key, byte[] data) { return new HMACSHA256(key).ComputeHash(data); }
    public static ICryptoTransform Des(byte[] key, byte[] iv) { return DES.Create().CreateEncryptor(key, iv); }
    public static byte[] Protect(byte[] data) { return ProtectedData.Protect(data, null, DataProtectionScope.CurrentUser); }
    public static string ToBase64(string text) { return Convert.ToBase64String(Encoding.UTF8.GetBytes(text)); }
  }

  public class Host {
    public static void Timestomp(string path) {
      var then = new DateTime(2015, 7, 14);
      File.SetCreationTime(path, then);
      File.SetLastWriteTime(path, then);
    }

    public static void Hide(string path) { File.SetAttributes(path, FileAttributes.Hidden | FileAttributes.System); }
    public static void ClearSecurityLog() { new EventLog("Security").Clear(); }
    public static bool SingleInstance() {
      bool created;
      new Mutex(true, "Global\\fixture-instance", out created);
      return created;
    }

    public static void ScheduleTask(string path) {
      Process.Start("schtasks.exe", "/create /tn updater /sc onlogon /tr \"" + path + "\"");
    }
  }

  public class Native {
    [DllImport("user32.dll")] public static extern IntPtr GetDC(IntPtr window);
    [DllImport("gdi32.dll")] public static extern IntPtr CreateCompatibleDC(IntPtr dc);
    [DllImport("gdi32.dll")] public static extern bool BitBlt(IntPtr dst, int x, int y, int w, int h, IntPtr src, int sx, int sy, uint op);
    [DllImport("user32.dll")] public static extern short GetAsyncKeyState(int key);
    [DllImport("user32.dll")] public static extern IntPtr GetForegroundWindow();
    [DllImport("user32.dll", CharSet = CharSet.Unicode)] public static extern int GetWindowTextW(IntPtr w, StringBuilder text, int n);
    [DllImport("kernel32.dll")] public static extern IntPtr OpenThread(uint access, bool inherit, uint tid);
    [DllImport("kernel32.dll")] public static extern IntPtr OpenProcess(uint access, bool inherit, int pid);
    [DllImport("kernel32.dll")] public static extern IntPtr VirtualAllocEx(IntPtr p, IntPtr a, uint n, uint t, uint f);
    [DllImport("kernel32.dll")] public static extern bool WriteProcessMemory(IntPtr p, IntPtr a, byte[] b, uint n, out IntPtr w);
    [DllImport("kernel32.dll")] public static extern uint QueueUserAPC(IntPtr fn, IntPtr thread, IntPtr data);
    [DllImport("advapi32.dll", EntryPoint = "OpenSCManagerW", CharSet = CharSet.Unicode)] public static extern IntPtr OpenSCManager(string machine, string db, uint access);
    [DllImport("advapi32.dll", EntryPoint = "CreateServiceW", CharSet = CharSet.Unicode)] public static extern IntPtr CreateService(IntPtr scm, string name, string display, uint access, uint type, uint start, uint error, string path, string group, IntPtr tag, string deps, string user, string password);
  }
}
