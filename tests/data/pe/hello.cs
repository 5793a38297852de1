// A minimal .NET program: its CLR header is what the PE reader locates.
class Hello {
  static void Main() { System.Console.WriteLine("hello from the readers fixture"); }
}
