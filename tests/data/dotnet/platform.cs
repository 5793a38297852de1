// Built three times, for any CPU, x86 and x64, to see the architecture the CLR header and
// the optional header ask for.
public static class Platform {
  public static void Main() { System.Console.WriteLine(System.IntPtr.Size); }
}
