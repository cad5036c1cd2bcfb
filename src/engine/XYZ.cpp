/*
 * Does point and vector arithmetic on three doubles, from componentwise operators up to bend and
 * torsion angles. The angle code builds on the simpler members: a torsion is the bend angle
 * between two cross products, signed by a mixed product. An object holds nothing but its
 * coordinates, so the calls need no set order.
 */
#include "engine/XYZ.h"

#include <cmath>

namespace {
// Below this length a vector has no direction worth measuring an angle from.
const double kShortestVector = 1e-16;
}  // namespace

XYZ::XYZ() : x(0.0), y(0.0), z(0.0) {}
// Not explicit in the class, so a double also serves where an XYZ is expected: p + 1.0 adds 1 to
// each coordinate.
XYZ::XYZ(double v) : x(v), y(v), z(v) {}
XYZ::XYZ(double a, double b, double c) : x(a), y(b), z(c) {}
XYZ::XYZ(const XYZ& p) : x(p.x), y(p.y), z(p.z) {}
XYZ::~XYZ() {}

XYZ& XYZ::operator=(const XYZ& p) {
  x = p.x;
  y = p.y;
  z = p.z;
  return *this;
}

void XYZ::operator=(double v) { x = y = z = v; }

void XYZ::xyz2double(double* out) const {
  out[0] = x;
  out[1] = y;
  out[2] = z;
}

void XYZ::double2xyz(double* in) {
  x = in[0];
  y = in[1];
  z = in[2];
}

XYZ XYZ::operator+(const XYZ& p) const { return XYZ(x + p.x, y + p.y, z + p.z); }
XYZ XYZ::operator-(const XYZ& p) const { return XYZ(x - p.x, y - p.y, z - p.z); }
XYZ XYZ::operator*(double s) const { return XYZ(x * s, y * s, z * s); }
XYZ XYZ::operator/(double s) const { return XYZ(x / s, y / s, z / s); }

void XYZ::operator+=(const XYZ& p) {
  x += p.x;
  y += p.y;
  z += p.z;
}

void XYZ::operator-=(const XYZ& p) {
  x -= p.x;
  y -= p.y;
  z -= p.z;
}

void XYZ::operator*=(double s) {
  x *= s;
  y *= s;
  z *= s;
}

void XYZ::operator/=(double s) {
  x /= s;
  y /= s;
  z /= s;
}

void XYZ::XYZ2() {
  x *= x;
  y *= y;
  z *= z;
}

double XYZ::distance_square(const XYZ& p) const {
  const double dx = p.x - x;
  const double dy = p.y - y;
  const double dz = p.z - z;
  return dx * dx + dy * dy + dz * dz;
}

double XYZ::distance(const XYZ& p) const {
  const double s = distance_square(p);
  return s > 0.0 ? std::sqrt(s) : 0.0;
}

// The largest of the three per-axis gaps: (0,0,0) and (1,-4,2) give 4.
double XYZ::coordinate_seperation(XYZ& p) const {
  const double dx = std::fabs(p.x - x);
  const double dy = std::fabs(p.y - y);
  const double dz = std::fabs(p.z - z);
  double m = dx;
  if (dy > m) m = dy;
  if (dz > m) m = dz;
  return m;
}

double XYZ::norm() const { return std::sqrt(x * x + y * y + z * z); }

double XYZ::point_product(const XYZ& p) const { return x * p.x + y * p.y + z * p.z; }

void XYZ::cross_product(const XYZ& p, XYZ& out) const {
  out.x = y * p.z - z * p.y;
  out.y = z * p.x - x * p.z;
  out.z = x * p.y - y * p.x;
}

// Uses the same terms as cross_product, dotted with q without a temporary point.
double XYZ::mixed_product(const XYZ& p, const XYZ& q) const {
  return (y * p.z - z * p.y) * q.x + (z * p.x - x * p.z) * q.y + (x * p.y - y * p.x) * q.z;
}

void XYZ::transform(XYZ& out, const double* m) {
  // Read all three coordinates first so that out may be this point.
  const double a = x;
  const double b = y;
  const double c = z;
  out.x = m[0] * a + m[1] * b + m[2] * c + m[9];
  out.y = m[3] * a + m[4] * b + m[5] * c + m[10];
  out.z = m[6] * a + m[7] * b + m[8] * c + m[11];
}

double XYZ::calc_bend_angle(const XYZ& p) const {
  const double nu = norm();
  if (nu < kShortestVector) return 0.0;
  const double nv = p.norm();
  if (nv < kShortestVector) return 0.0;
  double c = point_product(p) / nu / nv;
  // Rounding can carry the quotient just past 1 or -1 for parallel vectors, and acos would then
  // return NaN.
  if (c >= 1.0) {
    c = 1.0;
  } else if (c <= -1.0) {
    c = -1.0;
  }
  return std::acos(c);
}

// For (1,0,0), (0,1,0), (0,0,1) the normals are (0,0,1) and (1,0,0) and the mixed product is 1,
// giving +pi/2; with (0,0,-1) last it is -pi/2. Parallel neighbours leave a zero normal, so the
// result is 0.0.
double XYZ::calc_tort_angle(const XYZ& p, const XYZ& q) const {
  XYZ m;
  XYZ k;
  cross_product(p, m);
  p.cross_product(q, k);
  const double theta = m.calc_bend_angle(k);
  const double s = mixed_product(p, q);
  return s < 0.0 ? -theta : theta;
}
