// XYZ: the one point / free-vector type of the system.
//
// Three public doubles x, y, z with value semantics. Coordinates carry the
// caller's unit (ångström when read from a PDB file); every angle returned is
// in radians. The angle members return 0.0 instead of dividing by a length
// below 1e-16. Sums of three terms are formed left to right in x, y, z order,
// and difference vectors are "other point minus this point".
#ifndef QUENDLE_XYZ_H
#define QUENDLE_XYZ_H

class XYZ {
public:
  double x;
  double y;
  double z;

  XYZ();
  XYZ(double v);
  XYZ(double a, double b, double c);
  XYZ(const XYZ& p);
  ~XYZ();

  XYZ& operator=(const XYZ& p);
  void operator=(double v);

  void xyz2double(double* out) const;
  void double2xyz(double* in);

  XYZ operator+(const XYZ& p) const;
  XYZ operator-(const XYZ& p) const;
  XYZ operator*(double s) const;
  XYZ operator/(double s) const;
  void operator+=(const XYZ& p);
  void operator-=(const XYZ& p);
  void operator*=(double s);
  void operator/=(double s);
  void XYZ2();

  double distance_square(const XYZ& p) const;
  double distance(const XYZ& p) const;
  double coordinate_seperation(XYZ& p) const;
  double norm() const;
  double point_product(const XYZ& p) const;
  // out must be neither this point nor p: it is written while they are read.
  void cross_product(const XYZ& p, XYZ& out) const;
  double mixed_product(const XYZ& p, const XYZ& q) const;
  // out = R*this + t with m[0..8] = R by rows and m[9..11] = t; out may be *this.
  void transform(XYZ& out, const double* m);
  double calc_bend_angle(const XYZ& p) const;
  double calc_tort_angle(const XYZ& p, const XYZ& q) const;
};

#endif
