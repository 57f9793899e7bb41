// A two-variable energy solved by a program outside the project.
#include <cstdio>

#include "solver/qpbo.h"

int main() {
    qpbo::QpboSolver<int> q(2, 1);
    q.CreateNodes(2);
    q.AddUnary(0, 5, 0);              // x0 = 1 is cheaper
    q.AddPairwise(0, 1, 0, 3, 3, 0);  // and x1 follows it
    q.Solve();
    q.FindWeakPersistencies();
    std::printf("%d %d\n", q.ReadLabel(0), q.ReadLabel(1));
    return q.ReadLabel(0) == 1 && q.ReadLabel(1) == 1 ? 0 : 1;
}
