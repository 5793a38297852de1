// An assembly without a single method: an interface without members and an enum.
namespace Empty {
  public interface IMarker {}
  public enum Color { Red, Green }
}
