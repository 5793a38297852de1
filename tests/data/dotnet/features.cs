// The shapes the metadata reader and the .NET file features must handle: namespaces,
// three levels of nesting, generics, properties and events, P/Invoke with and without
// EntryPoint, member references into the framework, and user strings with non-ASCII text.
using System;
using System.Collections.Generic;
using System.Net;
using System.Runtime.InteropServices;

namespace Demo.Outer {
  public class A {
    public class B {
      public class C {
        public static int Depth = 3;
        public void M() { Console.WriteLine("nested"); }
      }
    }
  }

  public class Box<T> {
    private T value;
    public Box(T v) { value = v; }
    public T Get() { return value; }
    public static U Convert<U>(T v, Func<T, U> f) { return f(v); }
  }
}

namespace Demo {
  public class Worker {
    [DllImport("kernel32.dll", EntryPoint = "CreateFileA", SetLastError = true)]
    static extern IntPtr OpenFile(string name, uint access, uint share, IntPtr sa, uint creation, uint flags,
                                  IntPtr template);
    [DllImport("user32")]
    static extern int MessageBoxW(IntPtr hwnd, string text, string caption, uint type);

    int timeout;
    public int Timeout { get { return timeout; } set { timeout = value; } }
    public event EventHandler Finished;
    // Named like a getter, but no property owns it.
    public int get_Value() { return timeout; }

    public string Fetch(string url) {
      WebRequest request = WebRequest.Create(url);
      request.Timeout = 5000;
      using (var client = new WebClient()) return client.DownloadString(url);
    }

    public void Run() {
      var names = new List<string> { "café ☕ 日本語", "plain ascii text" };
      foreach (var n in names) Console.WriteLine(n + Environment.MachineName);
      var box = new Outer.Box<int>(7);
      Console.WriteLine(Outer.Box<int>.Convert<string>(box.Get(), x => x.ToString()));
      if (Finished != null) Finished(this, EventArgs.Empty);
      MessageBoxW(IntPtr.Zero, "hello", "caption", 0);
      OpenFile("x", 0, 0, IntPtr.Zero, 3, 0, IntPtr.Zero);
    }

    public static void Main() { new Worker().Run(); }
  }
}
