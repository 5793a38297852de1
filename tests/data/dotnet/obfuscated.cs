// The marker types that .NET obfuscators add to the assemblies they process, by the names
// their public documentation and outputs show.
using System;

[AttributeUsage(AttributeTargets.Assembly)]
class ConfusedByAttribute : Attribute { public ConfusedByAttribute(string by) {} }
[AttributeUsage(AttributeTargets.Assembly)]
class DotfuscatorAttribute : Attribute { public DotfuscatorAttribute(string a, int b, bool c) {} }

namespace SmartAssembly.Attributes {
  [AttributeUsage(AttributeTargets.Assembly)]
  class PoweredByAttribute : Attribute { public PoweredByAttribute(string s) {} }
}

class Program {
  static void Main() {}
}
