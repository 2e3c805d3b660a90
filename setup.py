# The build of the module dravex for pip: the project's CMake builds the
# target dravex_python for the interpreter that runs pip (pyproject.toml
# has the rest).
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        source = os.path.dirname(os.path.abspath(__file__))
        # DRAVEX_BUILD_TREE names a tree this project's CMake configured
        # already, for a Python of the same version (the test of the
        # install reuses the tree the tests were built in); else a tree of
        # its own is configured for the Python that runs pip.
        tree = os.environ.get("DRAVEX_BUILD_TREE")
        if not tree:
            tree = os.path.abspath(os.path.join(self.build_temp, "cmake"))
            subprocess.check_call(["cmake", "-S", source, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DDRAVEX_TESTS=OFF", "-DDRAVEX_BENCH=OFF", "-DDRAVEX_MPI=OFF",
                                   "-DPython3_EXECUTABLE=" + sys.executable])
        subprocess.check_call(["cmake", "--build", tree, "--target", "dravex_python",
                               "-j", str(os.cpu_count() or 1)])
        built = [f for f in os.listdir(os.path.join(tree, "python")) if f.startswith("dravex.") and f.endswith(".so")]
        if len(built) != 1:
            raise RuntimeError("the build left %d modules in %s" % (len(built), tree))
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(tree, "python", built[0]), target)
        shutil.copyfile(os.path.join(source, "python", "dravex.pyi"),
                        os.path.join(os.path.dirname(target), "dravex.pyi"))


setup(ext_modules=[Extension("dravex", sources=[])], cmdclass={"build_ext": CMakeBuild})
